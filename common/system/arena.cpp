// The programs' operator new: small blocks come from a fixed buffer, one after another,
// and are never handed out again. A run is short and makes few small blocks, so this
// spares the C library's allocator its work on every one; a larger block, or any once
// the buffer is used up, comes from malloc as before. Linked into the programs only
// (not into the test binaries, which watch their own blocks, nor the sanitizer builds).
// The programs run on one thread.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kArenaSize = std::size_t{256} << 10;
constexpr std::size_t kLargest = std::size_t{16} << 10;
constexpr std::size_t kAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

alignas(kAlign) unsigned char arena[kArenaSize];
std::size_t used = 0;

bool inArena(const void* p) {
    auto a = reinterpret_cast<std::uintptr_t>(p), start = reinterpret_cast<std::uintptr_t>(arena);
    return a >= start && a < start + kArenaSize;
}

}  // namespace

void* operator new(std::size_t n) {
    const std::size_t rounded = (n + kAlign - 1) & ~(kAlign - 1);
    if (rounded <= kLargest && rounded <= kArenaSize - used) {
        void* p = arena + used;
        used += rounded == 0 ? kAlign : rounded;
        return p;
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    if (p && !inArena(p)) std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
