// The buffer handling of a whole-file read, the same on every platform: the bytes land
// in the caller's buffer, sized from what the file reports, growing only when a pipe or
// a changing file gives more.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <new>

#include "common/core/utils/secure_bytes.hpp"

namespace sys {

enum class ReadEnd { Done, Failed, OutOfMemory };

// readSome(p, room) reads up to room bytes to p and returns how many (0 at the end),
// or a negative value on failure. On any failure out is put back as it was; a file too
// large for the memory there is counts as a failure, not as the end of the process.
template <class ReadSome>
ReadEnd ReadToEnd(utils::SecureBytes& out, std::size_t reported,
                  const std::function<std::size_t(std::size_t)>& capacityFor, ReadSome readSome) {
    const std::size_t start = out.size();
    try {
        const std::size_t want = capacityFor ? capacityFor(reported) : start + reported;
        // One byte more than the reported size, so that meeting the end of a file of
        // exactly that size needs no growth.
        out.resize(std::max(want, start + reported + 1));
        std::size_t used = start;
        for (;;) {
            if (used == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size(), 64 * 1024));
            long long got = readSome(out.data() + used, std::min<std::size_t>(out.size() - used, std::size_t{1} << 30));
            if (got < 0) {
                out.resize(start);
                return ReadEnd::Failed;
            }
            if (got == 0) break;
            used += static_cast<std::size_t>(got);
        }
        out.resize(used);
        return ReadEnd::Done;
    } catch (const std::bad_alloc&) {
        out.resize(std::min(out.size(), start));
        return ReadEnd::OutOfMemory;
    }
}

}  // namespace sys
