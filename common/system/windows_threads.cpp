// The Windows side of a second thread and of a count that threads wait on.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "common/system/threads.hpp"

namespace sys {

struct Alongside::Thread {
    std::function<void()> work;
    HANDLE handle = nullptr;
};

namespace {

DWORD WINAPI runWork(void* thread) {
    static_cast<std::function<void()>*>(thread)->operator()();
    return 0;
}

}  // namespace

Alongside::Alongside(std::function<void()> work) : thread_(std::make_unique<Thread>()) {
    thread_->work = std::move(work);
    thread_->handle = CreateThread(nullptr, 0, runWork, &thread_->work, 0, nullptr);
    if (!thread_->handle) thread_.reset();
}

Alongside::~Alongside() {
    if (!thread_) return;
    WaitForSingleObject(thread_->handle, INFINITE);
    CloseHandle(thread_->handle);
}

struct Progress::State {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE raised = CONDITION_VARIABLE_INIT;
    std::uint64_t count = 0;
};

Progress::Progress() : state_(std::make_unique<State>()) {}

Progress::~Progress() = default;

void Progress::RaiseTo(std::uint64_t n) {
    AcquireSRWLockExclusive(&state_->lock);
    if (n > state_->count) state_->count = n;
    ReleaseSRWLockExclusive(&state_->lock);
    WakeAllConditionVariable(&state_->raised);
}

std::uint64_t Progress::WaitFor(std::uint64_t n) {
    AcquireSRWLockExclusive(&state_->lock);
    while (state_->count < n) SleepConditionVariableSRW(&state_->raised, &state_->lock, INFINITE, 0);
    const std::uint64_t count = state_->count;
    ReleaseSRWLockExclusive(&state_->lock);
    return count;
}

// Committed memory is mapped as it is first written: no call maps it ahead without
// writing it.
bool MapPages(void*, std::size_t) noexcept { return false; }

std::size_t Cores() noexcept {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
    std::size_t n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
}

}  // namespace sys
