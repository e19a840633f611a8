// Argument storage for the programs: a list of strings that may hold secrets (the
// values of command-line flags), wiped before its memory goes back to the heap.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/core/utils/secure_bytes.hpp"

namespace utils {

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

}  // namespace utils
