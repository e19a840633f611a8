// The POSIX side of a second thread and of a count that threads wait on.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "common/system/threads.hpp"

namespace sys {

struct Alongside::Thread {
    std::function<void()> work;
    pthread_t id{};
};

namespace {

// Receives only the address of work, so the new thread never reads id, which pthread_create may
// still be storing.
extern "C" void* runWork(void* thread) {
    static_cast<std::function<void()>*>(thread)->operator()();
    return nullptr;
}

}  // namespace

Alongside::Alongside(std::function<void()> work) : thread_(std::make_unique<Thread>()) {
    thread_->work = std::move(work);
    // Where no thread can be made, work never runs and thread_ is left null, so the destructor has
    // nothing to join.
    if (::pthread_create(&thread_->id, nullptr, runWork, &thread_->work) != 0) thread_.reset();
}

// Blocks until work returns, since the thread runs it from inside *thread_.
Alongside::~Alongside() {
    if (thread_) ::pthread_join(thread_->id, nullptr);
}

struct Progress::State {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t raised = PTHREAD_COND_INITIALIZER;
    std::uint64_t count = 0;
};

Progress::Progress() : state_(std::make_unique<State>()) {}

Progress::~Progress() {
    ::pthread_cond_destroy(&state_->raised);
    ::pthread_mutex_destroy(&state_->lock);
}

// Wakes every waiter, as each may wait for a different count.
void Progress::RaiseTo(std::uint64_t n) {
    ::pthread_mutex_lock(&state_->lock);
    // The count never falls: 3 after 5 leaves 5.
    if (n > state_->count) state_->count = n;
    ::pthread_mutex_unlock(&state_->lock);
    ::pthread_cond_broadcast(&state_->raised);
}

// Checks again after each wakeup, which may be spurious or for a lower count; the result can
// exceed n.
std::uint64_t Progress::WaitFor(std::uint64_t n) {
    ::pthread_mutex_lock(&state_->lock);
    while (state_->count < n) ::pthread_cond_wait(&state_->raised, &state_->lock);
    const std::uint64_t count = state_->count;
    ::pthread_mutex_unlock(&state_->lock);
    return count;
}

std::size_t Cores() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
#endif
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace sys
