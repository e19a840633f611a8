// Blocks handed out one after another from a fixed buffer and never handed out again:
// the rule of the programs' small-block operator new, as a plain type that its tests
// can drive to the buffer's edges.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sys {

class BumpArena {
public:
    static constexpr std::size_t kAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

    // buffer is aligned to kAlign; blocks of more than largest bytes never come from it.
    BumpArena(unsigned char* buffer, std::size_t size, std::size_t largest) noexcept
        : buffer_(buffer), size_(size), largest_(largest < size ? largest : size) {}

    // A block of n bytes (a zero-size block takes room of its own, so that every block has
    // an address of its own), or nullptr where n is too large or no longer fits. The
    // checks cannot wrap: n is compared before it is rounded, and used never passes size.
    // Threads may ask at once: each block is claimed whole or not at all.
    void* Allocate(std::size_t n) noexcept {
        if (n > largest_) return nullptr;
        const std::size_t rounded = n == 0 ? kAlign : (n + kAlign - 1) & ~(kAlign - 1);
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (rounded > size_ - used) return nullptr;
        } while (!used_.compare_exchange_weak(used, used + rounded, std::memory_order_relaxed));
        return buffer_ + used;
    }

    bool Owns(const void* p) const noexcept {
        const auto a = reinterpret_cast<std::uintptr_t>(p), start = reinterpret_cast<std::uintptr_t>(buffer_);
        return a >= start && a - start < size_;
    }

private:
    unsigned char* buffer_;
    std::size_t size_;
    std::size_t largest_;
    std::atomic<std::size_t> used_{0};
};

}  // namespace sys
