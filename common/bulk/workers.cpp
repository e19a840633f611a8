// Jobs taken in turn from one count by threads started for the run.
#include "common/bulk/workers.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "common/system/threads.hpp"

namespace bulk {

std::size_t Workers() { return std::min(sys::Cores(), kMostWorkers); }

utils::Jobs OnCores(std::size_t workers) {
    utils::Jobs jobs;
    jobs.workers = std::max<std::size_t>(workers, 1);
    jobs.run = [most = jobs.workers](std::size_t n, const std::function<void(std::size_t)>& job) {
        std::atomic<std::size_t> next{0};
        const auto take = [&next, n, &job] {
            for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) job(i);
        };
        {
            std::vector<std::unique_ptr<sys::Alongside>> threads;
            const std::size_t others = std::min(most, n) - 1;
            threads.reserve(others);
            for (std::size_t t = 0; t < others; ++t) threads.push_back(std::make_unique<sys::Alongside>(take));
            take();
        }  // the others' jobs done
    };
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
            if (jobs.run) return jobs.run(parts, part);
        } catch (...) {
            // (No thread for it: no memory. The threads started have ended; this one wipes.)
        }
        utils::Wipe(p, n);
    });
}

}  // namespace bulk
