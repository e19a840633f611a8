// Byte buffers for secrets: memory is wiped before it goes back to the heap, and
// growing a buffer never zero-fills what is about to be overwritten anyway.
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

// Overwrites n bytes in a way the optimiser cannot drop.
void Wipe(void* p, std::size_t n) noexcept;

// Memory for large buffers straight from the system, mapped at once (fewer page
// faults for a file of hundreds of megabytes); n must be the same in both calls.
void* AllocateLarge(std::size_t n);
void FreeLarge(void* p, std::size_t n) noexcept;
inline constexpr std::size_t kLargeAllocation = std::size_t{4} << 20;

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n * sizeof(T) >= kLargeAllocation) return static_cast<T*>(AllocateLarge(n * sizeof(T)));
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        Wipe(p, n * sizeof(T));
        if (n * sizeof(T) >= kLargeAllocation)
            FreeLarge(p, n * sizeof(T));
        else
            ::operator delete(p);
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

// A list of strings that may hold secrets (argument values): each string's buffer and
// the list's own storage are wiped before they go back to the heap, and growing the
// list leaves no copy of a short string behind. Reserve the count up front where it is
// known.
class SecretStrings {
public:
    using value_type = std::string;
    using Storage = std::vector<std::string, WipingAllocator<std::string>>;
    using iterator = Storage::const_iterator;
    using const_iterator = Storage::const_iterator;

    SecretStrings() = default;
    SecretStrings(SecretStrings&& o) noexcept : items_(std::move(o.items_)) {}
    SecretStrings& operator=(SecretStrings&& o) noexcept {
        wipe();
        items_ = std::move(o.items_);
        return *this;
    }
    SecretStrings(const SecretStrings&) = delete;
    SecretStrings& operator=(const SecretStrings&) = delete;
    ~SecretStrings() { wipe(); }

    void reserve(std::size_t n) { items_.reserve(n); }
    template <class... Args>
    std::string& emplace_back(Args&&... args) {
        return items_.emplace_back(std::forward<Args>(args)...);
    }
    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    const std::string& operator[](std::size_t i) const { return items_[i]; }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }
    operator std::span<const std::string>() const noexcept { return items_; }

    friend bool operator==(const SecretStrings& a, std::span<const std::string> b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    void wipe() noexcept {
        for (std::string& item : items_) Wipe(item.data(), item.capacity());
    }
    Storage items_;
};

inline std::string_view AsText(std::span<const unsigned char> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::span<const unsigned char> AsBytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace utils
