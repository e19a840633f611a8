// Each part read a piece at a time into storage of its own and decoded from there to its
// place in the buffer: the text is read once, and its bytes land where they are used.
#include "common/bulk/decoding.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <string_view>
#include <vector>

#include "common/bulk/workers.hpp"
#include "common/core/utils/base64.hpp"
#include "common/system/system.hpp"

namespace bulk {
namespace {

constexpr std::size_t kPiece = std::size_t{64} << 10;  // characters read at a time (a multiple of 4)

bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<utils::FileFormat> ReadDecoded(const sys::FileAtOffsets& file, utils::SecureBytes& buffer,
                                             std::optional<utils::Jobs>& madeJobs) {
    if (file.Size() < kPartsFrom || file.Size() > (std::size_t{1} << 40)) return std::nullopt;
    if (!madeJobs) madeJobs = OnCores(Workers());
    const utils::Jobs& jobs = *madeJobs;
    const std::size_t size = static_cast<std::size_t>(file.Size());
    // Its start (format 2's prefix, or git's markers: the whole read's message) and its
    // end (the blanks after the text).
    unsigned char head[8], tail[4096];
    const std::size_t tailSize = std::min(sizeof tail, size);
    if (!file.ReadAt(0, head, sizeof head) || !file.ReadAt(size - tailSize, tail, tailSize)) return std::nullopt;
    const std::string_view start(reinterpret_cast<const char*>(head), sizeof head);
    if (start.starts_with("<<<<<<<")) return std::nullopt;
    std::size_t blanks = 0;
    while (blanks < tailSize && blank(tail[tailSize - 1 - blanks])) ++blanks;
    if (blanks == tailSize) return std::nullopt;
    const bool two = start.starts_with(utils::kFormat2Prefix);
    const std::size_t from = two ? utils::kFormat2Prefix.size() : 0, length = size - blanks - from;
    if (length % 4 != 0) return std::nullopt;

    // Parts of whole pieces, four for each worker (taken in turn, so that a worker slowed
    // by the system takes fewer); only the last may end in padding.
    const std::size_t pieces = (length + kPiece - 1) / kPiece;
    const std::size_t parts = std::clamp<std::size_t>(4 * jobs.workers, 1, pieces);
    const std::size_t perPart = (pieces + parts - 1) / parts;
    try {
        const utils::LargePages large;
        buffer.resize(length / 4 * 3);
    } catch (const std::bad_alloc&) {
        // (No memory for it: the whole read says so, as it says it of any file.)
        utils::SecureBytes().swap(buffer);
        return std::nullopt;
    }
    std::atomic<bool> failed{false};
    std::size_t lastDecoded = 0;
    const std::function<void(std::size_t)> part = [&](std::size_t k) {
        // (The ciphertext's base64: nothing to wipe.)
        alignas(64) unsigned char piece[kPiece];
        for (std::size_t p = k * perPart; p < std::min(pieces, (k + 1) * perPart); ++p) {
            if (failed.load(std::memory_order_relaxed)) return;
            const std::size_t at = p * kPiece, n = std::min(kPiece, length - at);
            const auto decoded = file.ReadAt(from + at, piece, n)
                                     ? utils::Base64DecodeTo(piece, n, buffer.data() + at / 4 * 3)
                                     : std::nullopt;
            // (Padding before the text's end is the whole decoding's error to give.)
            const bool last = at + n == length;
            if (!decoded || (!last && *decoded != n / 4 * 3)) return failed.store(true);
            if (last) lastDecoded = at / 4 * 3 + *decoded;
        }
    };
    utils::RunAll(jobs, parts, part);
    // A file that grew while it was read is read whole again.
    unsigned char more;
    if (failed || file.ReadAt(size, &more, 1) || lastDecoded < (two ? utils::kFormat2Overhead : utils::kIvSize)) {
        utils::SecureBytes().swap(buffer);
        return std::nullopt;
    }
    buffer.resize(lastDecoded);
    return two ? utils::FileFormat::Two : utils::FileFormat::One;
}

}  // namespace bulk
