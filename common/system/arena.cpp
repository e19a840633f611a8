// The programs' operator new: small blocks come from a fixed buffer, one after another,
// and are never handed out again. A run is short and makes few small blocks, so this
// spares the C library's allocator its work on every one; a larger block, or any once
// the buffer is used up, comes from malloc as before. Linked into the programs only
// (not into the test binaries, which watch their own blocks, nor the sanitizer builds).
#include "common/system/arena.hpp"

#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kArenaSize = std::size_t{256} << 10;
constexpr std::size_t kLargest = std::size_t{16} << 10;

alignas(sys::BumpArena::kAlign) unsigned char buffer[kArenaSize];
sys::BumpArena arena(buffer, kArenaSize, kLargest);

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = arena.Allocate(n)) return p;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    if (p && !arena.Owns(p)) std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
