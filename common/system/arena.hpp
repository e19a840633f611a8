// Blocks handed out one after another from a fixed buffer and never handed out again:
// the rule of the programs' small-block operator new, as a plain type that its tests
// can drive to the buffer's edges.
#pragma once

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
    void* Allocate(std::size_t n) noexcept {
        if (n > largest_) return nullptr;
        const std::size_t rounded = n == 0 ? kAlign : (n + kAlign - 1) & ~(kAlign - 1);
        if (rounded > size_ - used_) return nullptr;
        void* p = buffer_ + used_;
        used_ += rounded;
        return p;
    }

    bool Owns(const void* p) const noexcept {
        const auto a = reinterpret_cast<std::uintptr_t>(p), start = reinterpret_cast<std::uintptr_t>(buffer_);
        return a >= start && a - start < size_;
    }

private:
    unsigned char* buffer_;
    std::size_t size_;
    std::size_t largest_;
    std::size_t used_ = 0;
};

}  // namespace sys
