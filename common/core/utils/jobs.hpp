// Work split in jobs for a caller that runs some of them at once on threads of its own:
// the package starts no thread.
#pragma once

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

}  // namespace utils
