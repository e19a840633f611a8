// Work split in jobs for a caller that runs some of them at once on threads of its own:
// the package starts no thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>

namespace utils {

// run(n, job) calls job(0) ... job(n - 1), some of them at once (each job on its own part
// of the work, none throwing), and returns once all have returned; workers says how many
// it runs at once, and so how many parts are worth making.
struct Jobs {
    std::size_t workers = 1;
    std::function<void(std::size_t, const std::function<void(std::size_t)>&)> run;
};

// Runs job(0) ... job(n - 1) with jobs, or one after another on this thread where there is
// one job or jobs has no run.
inline void RunAll(const Jobs& jobs, std::size_t n, const std::function<void(std::size_t)>& job) {
    if (n > 1 && jobs.run) return jobs.run(n, job);
    for (std::size_t k = 0; k < n; ++k) job(k);
}

// A large text of size bytes in parts of whole blocks of 16 bytes for jobs: at least 64 KiB
// each, four for each worker (taken in turn, so that a worker the system slows takes
// fewer); per bytes each (the last one's may be fewer), count of them (at least one).
struct Parts {
    std::size_t per, count;
};
inline Parts PartsOf(std::size_t size, const Jobs& jobs) {
    constexpr std::size_t kBlock = 16, kFewestBlocks = 4096;
    const std::size_t blocks = (size + kBlock - 1) / kBlock;
    const std::size_t wanted =
        std::clamp<std::size_t>(blocks / kFewestBlocks, 1, 4 * std::max<std::size_t>(jobs.workers, 1));
    const std::size_t per = std::max<std::size_t>((blocks + wanted - 1) / wanted, 1) * kBlock;
    return {per, std::max<std::size_t>((size + per - 1) / per, 1)};
}

}  // namespace utils
