// Pages mapped ahead of a table's filling, an output's chunks made ahead of its writing.
#include "common/bulk/ahead.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace bulk {

namespace {

// A step of the largest table is 256 KiB; each step ends on a 64 KiB boundary (a whole
// page on every system), so that the steps of a table leave no page between them.
constexpr std::uintptr_t kStep = std::uintptr_t{256} << 10, kBoundary = std::uintptr_t{64} << 10;

}  // namespace

PagesAhead::PagesAhead(std::span<const std::span<unsigned char>> tables, std::function<void()> then) {
    std::size_t largest = 0;
    for (const auto& t : tables) largest = std::max(largest, t.size());
    const std::size_t steps = (largest + kStep - 1) / kStep;
    if (steps < 2) return;  // nothing worth a thread
    std::vector<std::span<unsigned char>> all(tables.begin(), tables.end());
    thread_ = std::make_unique<sys::Alongside>([this, all = std::move(all), steps, then = std::move(then)] {
        mapAll(all, steps);
        if (then) then();
    });
    if (!thread_->Started()) thread_.reset();
}

void PagesAhead::mapAll(std::span<const std::span<unsigned char>> tables, std::size_t steps) {
    const auto boundary = [steps](const std::span<unsigned char>& t, std::size_t step) {
        if (step == 0) return std::size_t{0};
        if (step == steps) return t.size();
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(t.data());
        const std::uintptr_t at = (start + t.size() / steps * step + kBoundary - 1) & ~(kBoundary - 1);
        return std::min<std::size_t>(at - start, t.size());
    };
    for (std::size_t step = 0; step < steps; ++step)
        for (const auto& t : tables) {
            if (stop_.load(std::memory_order_relaxed)) return;
            const std::size_t from = boundary(t, step), to = boundary(t, step + 1);
            if (to > from && !sys::MapPages(t.data() + from, to - from)) return;
        }
}

PagesAhead::~PagesAhead() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.reset();
}

ChunksAhead::ChunksAhead(Make make, bool ahead) : make_(std::move(make)) {
    if (!ahead) return;
    thread_ = std::make_unique<sys::Alongside>([this] { makeAll(); });
    if (!thread_->Started()) thread_.reset();
}

ChunksAhead::~ChunksAhead() {
    stop_.store(true);
    taken_.RaiseTo(std::numeric_limits<std::uint64_t>::max());
    thread_.reset();
}

// Chunk k goes into buffer k % 2, once the caller is done with chunk k - 2 (it has asked
// for chunk k - 1).
void ChunksAhead::makeAll() {
    for (std::uint64_t k = 0;; ++k) {
        if (k >= 2) taken_.WaitFor(k - 1);
        if (stop_.load()) return;
        chunks_[k % 2] = make_(buffers_[k % 2]);
        const bool end = chunks_[k % 2].empty();
        made_.RaiseTo(k + 1);
        if (end) return;
    }
}

std::span<const unsigned char> ChunksAhead::Next() {
    if (ended_) return {};
    std::span<const unsigned char> chunk;
    if (!thread_) {
        chunk = make_(buffers_[0]);
    } else {
        taken_.RaiseTo(next_);
        made_.WaitFor(next_ + 1);
        chunk = chunks_[next_ % 2];
        ++next_;
    }
    ended_ = chunk.empty();
    return chunk;
}

}  // namespace bulk
