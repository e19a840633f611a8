// Jobs taken in turn from one count by threads kept for a large text's steps.
#include "common/bulk/workers.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "common/system/threads.hpp"

namespace bulk {

std::size_t Workers() { return std::min(sys::Cores(), kMostWorkers); }

namespace {

// Threads started on the first run that has work for them and kept for the next ones (a
// large text's steps), ended with the last copy of the jobs. A run is posted once every
// thread has left the one before (so none reads a job or a count as they change), each
// thread takes the run's jobs from one count, and the run ends once every thread has
// left it.
class Pool {
public:
    explicit Pool(std::size_t workers) : workers_(workers) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        posted_.RaiseTo(kEnd);
        threads_.clear();  // each waited for
    }

    void Run(std::size_t n, const std::function<void(std::size_t)>& job) {
        job_ = &job;
        n_ = n;
        next_.store(0, std::memory_order_relaxed);
        const std::uint64_t round = ++rounds_;
        try {
            while (threads_.size() + 1 < std::min(workers_, n)) {
                threads_.push_back(std::make_unique<sys::Alongside>([this, round] { serve(round - 1); }));
                if (threads_.back()->Started()) ++started_;
            }
        } catch (const std::bad_alloc&) {
            // (No memory for another thread: those there take its jobs.)
        }
        posted_.RaiseTo(round);
        take();
        left_.WaitFor(leftTarget_ += started_);
    }

private:
    static constexpr std::uint64_t kEnd = ~std::uint64_t{0};

    // Each run in turn from the one after seen (a run is posted only once all have left
    // the one before: none is passed over).
    void serve(std::uint64_t seen) {
        for (;;) {
            if (posted_.WaitFor(seen + 1) == kEnd) return;
            ++seen;
            take();
            left_.RaiseTo(leavings_.fetch_add(1, std::memory_order_acq_rel) + 1);
        }
    }

    void take() {
        for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < n_;) (*job_)(i);
    }

    std::size_t workers_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t n_ = 0;
    std::uint64_t rounds_ = 0, started_ = 0, leftTarget_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::uint64_t> leavings_{0};
    sys::Progress posted_, left_;
    std::vector<std::unique_ptr<sys::Alongside>> threads_;  // last: they end before the rest goes
};

}  // namespace

utils::Jobs OnCores(std::size_t workers) {
    utils::Jobs jobs;
    jobs.workers = std::max<std::size_t>(workers, 1);
    auto pool = std::make_shared<Pool>(jobs.workers);
    jobs.run = [pool](std::size_t n, const std::function<void(std::size_t)>& job) { pool->Run(n, job); };
    return jobs;
}

void WipeAndRelease(utils::SecureBytes& buffer, const utils::Jobs& jobs) noexcept {
    utils::ReleaseWiped(buffer, [&jobs](unsigned char* p, std::size_t n) {
        const std::size_t parts = std::max<std::size_t>(jobs.workers, 1), per = (n + parts - 1) / parts;
        const std::function<void(std::size_t)> part = [&](std::size_t k) {
            const std::size_t from = std::min(n, k * per);
            utils::Wipe(p + from, std::min(n, from + per) - from);
        };
        try {
            return utils::RunAll(jobs, parts, part);
        } catch (...) {
            // (No thread for it: no memory. The threads started have ended; this one wipes.)
        }
        utils::Wipe(p, n);
    });
}

}  // namespace bulk
