// The machine's cores for the package's jobs (utils::Jobs): the threads that decrypt a
// large text in parts at once.
#pragma once

#include <cstddef>

#include "common/core/utils/jobs.hpp"
#include "common/core/utils/secure_bytes.hpp"

namespace bulk {

// The most threads a large text's jobs take: the bench's 64 MiB text took 26, 16, 13 and
// 12 ms on 4, 8, 12 and 15 cores, its reading from memory the limit by then.
inline constexpr std::size_t kMostWorkers = 16;

// Jobs run on up to workers threads at once, the caller's among them: threads started on
// the first run that has work for them, kept for the next runs, and ended with the last
// copy of the jobs. Where a thread does not start, the others (the caller at least) run
// its jobs: the result is the same. One run at a time.
utils::Jobs OnCores(std::size_t workers);

// As many as the process may run on, at most kMostWorkers.
std::size_t Workers();

// A large text's buffer wiped in parts at once by jobs, then let go.
void WipeAndRelease(utils::SecureBytes& buffer, const utils::Jobs& jobs) noexcept;

}  // namespace bulk
