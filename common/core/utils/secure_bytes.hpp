// Byte buffers for secrets: memory is wiped before it goes back to the heap, and
// growing a buffer never zero-fills what is about to be overwritten anyway. A service
// holds the texts it reads in them (SecureBytes), as the package's calls give them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils {

// Overwrites n bytes in a way the optimiser cannot drop (with the package's other system
// calls, in os_posix.cpp and os_windows.cpp).
void Wipe(void* p, std::size_t n) noexcept;

// Memory for large buffers straight from the system, mapped at once (fewer page
// faults for a file of hundreds of megabytes) unless mapNow is false; n must be the same
// in both calls.
void* AllocateLarge(std::size_t n, bool mapNow = true);
void FreeLarge(void* p, std::size_t n) noexcept;
inline constexpr std::size_t kLargeAllocation = std::size_t{4} << 20;
// The large block that ReleaseWiped lets go, its bytes wiped already: marked on the thread
// that lets it go, and taken (once) by its deallocation.
void MarkWiped(const void* p) noexcept;
bool TakenAsWiped(const void* p) noexcept;

// While one lives, its thread's large allocations are made of the system's large pages
// where it offers them (for a large text's buffer, which is written whole at once).
class LargePages {
public:
    LargePages() noexcept;
    LargePages(const LargePages&) = delete;
    LargePages& operator=(const LargePages&) = delete;
    ~LargePages();

private:
    bool was_;
};

// The allocator of large tables that hold no secret (views into a text, indices): a
// large one mapped at once, not page by page as it is first touched.
template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() noexcept = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n * sizeof(T) >= kLargeAllocation) return static_cast<T*>(AllocateLarge(n * sizeof(T)));
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) >= kLargeAllocation)
            FreeLarge(p, n * sizeof(T));
        else
            ::operator delete(p);
    }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

// The same for secrets: memory is wiped before it goes back.
template <class T>
struct WipingAllocator : LargeAllocator<T> {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kLargeAllocation || !TakenAsWiped(p)) Wipe(p, n * sizeof(T));
        LargeAllocator<T>::deallocate(p, n);
    }
    // Default-initialise on resize(): bytes are written before they are read.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using SecureBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// Lets a large buffer's storage go once wipe (the caller's, on several threads at once,
// say) has wiped all of it with Wipe, without the allocator's wipe after it.
template <class WipeAll>
void ReleaseWiped(SecureBytes& buffer, WipeAll wipe) {
    if (buffer.capacity() < kLargeAllocation) return SecureBytes().swap(buffer);
    wipe(buffer.data(), buffer.capacity());
    MarkWiped(buffer.data());
    SecureBytes().swap(buffer);
}

inline std::string_view AsText(std::span<const unsigned char> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::span<const unsigned char> AsBytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace utils
