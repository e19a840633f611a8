// A second thread and a count that threads wait on, and the mapping of fresh pages: what
// the large-text path (common/bulk) asks of the system. posix_threads.cpp and
// windows_threads.cpp implement them, linux.cpp the mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace sys {

// work run on a thread of its own from the construction on; the destructor waits for it
// to return. Started() is false where no thread could be started: work was not run.
class Alongside {
public:
    explicit Alongside(std::function<void()> work);
    Alongside(const Alongside&) = delete;
    Alongside& operator=(const Alongside&) = delete;
    ~Alongside();
    bool Started() const noexcept { return thread_ != nullptr; }

private:
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

// A count that one thread raises and another waits on: how far the first has come.
class Progress {
public:
    Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress();
    // Raises the count to n (never lowers it) and wakes a thread that waits.
    void RaiseTo(std::uint64_t n);
    // Waits until the count is at least n; returns the count.
    std::uint64_t WaitFor(std::uint64_t n);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The processors that this process may run on (at least 1).
std::size_t Cores() noexcept;

// Maps the pages of fresh memory (p, n bytes: a table about to be filled from its start)
// as writing them would, without writing them; false where the system cannot (then they
// are mapped as they are first written). Only whole pages inside the range.
bool MapPages(void* p, std::size_t n) noexcept;

}  // namespace sys
