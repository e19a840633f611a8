// Work on a second thread beside the caller's, for the large texts: the pages of a table
// mapped ahead of its filling (and work of the caller's after it), an output's chunks made
// while the ones before are written. Where no second thread can be started the caller
// does the same work itself (the result is the same; only the time differs).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/core/utils/secure_bytes.hpp"
#include "common/system/threads.hpp"

namespace bulk {

// The pages of tables about to be filled from their starts on, mapped on a second thread
// from their starts on, a step of each in turn (a step in proportion to its size), so
// that the filling finds them mapped; until all are or the object goes (it waits for the
// step under way). Then, on that thread, then (which must end once its caller lets it:
// the object waits for it). Started() is false where no thread was started (for tables of
// less than two steps, or none could be): then did not run.
class PagesAhead {
public:
    explicit PagesAhead(std::span<const std::span<unsigned char>> tables, std::function<void()> then = {});
    PagesAhead(const PagesAhead&) = delete;
    PagesAhead& operator=(const PagesAhead&) = delete;
    ~PagesAhead();
    bool Started() const noexcept { return thread_ != nullptr; }

private:
    void mapAll(std::span<const std::span<unsigned char>> tables, std::size_t steps);

    std::atomic<bool> stop_{false};
    std::unique_ptr<sys::Alongside> thread_;
};

// An output's chunks made on a second thread one ahead of the caller: make fills the
// buffer it is given (it may grow it) and returns the chunk in it, empty at the end;
// Next gives them in order, each valid until the next call. Where no thread can be
// started (or ahead is false: an output of one chunk), Next makes each chunk itself. The
// destructor waits for the chunk under way.
class ChunksAhead {
public:
    using Make = std::function<std::span<const unsigned char>(utils::SecureBytes&)>;
    explicit ChunksAhead(Make make, bool ahead = true);
    ChunksAhead(const ChunksAhead&) = delete;
    ChunksAhead& operator=(const ChunksAhead&) = delete;
    ~ChunksAhead();
    std::span<const unsigned char> Next();

private:
    void makeAll();

    Make make_;
    utils::SecureBytes buffers_[2];
    std::span<const unsigned char> chunks_[2];
    // Chunks made and chunks given back (the caller is done with chunk k once it asks for
    // chunk k + 1), and whether the caller went before the end.
    sys::Progress made_, taken_;
    std::uint64_t next_ = 0;
    std::atomic<bool> stop_{false};
    bool ended_ = false;
    std::unique_ptr<sys::Alongside> thread_;
};

}  // namespace bulk
