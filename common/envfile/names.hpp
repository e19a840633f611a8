// The tables that make each name of a text one variable: a name's hash, a filter of the
// names seen, the merge of a name's lines; made for texts of millions of names.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "common/core/utils/secure_bytes.hpp"
#include "common/text/text.hpp"

namespace envfile {

struct EnvVar;

// The allocator of a large table that holds no secret (views into a text, indices), whose
// pages are mapped as they are first written (or ahead of its filling, by another
// thread): not at once, as utils::LargeAllocator maps them.
template <class T>
struct UnmappedAllocator : utils::LargeAllocator<T> {
    using value_type = T;
    UnmappedAllocator() noexcept = default;
    template <class U>
    UnmappedAllocator(const UnmappedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n * sizeof(T) >= utils::kLargeAllocation)
            return static_cast<T*>(utils::AllocateLarge(n * sizeof(T), false));
        return utils::LargeAllocator<T>::allocate(n);
    }
};

// Whether two names are one: the same bytes, or with ignoreCase the same but for ASCII case.
inline bool SameName(std::string_view a, std::string_view b, bool ignoreCase) {
    return ignoreCase ? text::EqualWithoutAsciiCase(a, b) : a == b;
}

using Variables = std::vector<EnvVar, UnmappedAllocator<EnvVar>>;
using Hashes = std::vector<std::uint32_t, UnmappedAllocator<std::uint32_t>>;

// A hash of a name of the grammar, eight bytes at a time (the last eight overlapping the
// ones before where the length is not a multiple of eight; a short name in one word).
// Without case, the 0x20 bit of every byte is left out: it is what tells ASCII letters
// apart by case, and no other two characters of a name differ by it alone.
inline std::uint32_t HashName(std::string_view name, bool ignoreCase) {
    const std::uint64_t caseBits = ignoreCase ? ~0x2020202020202020ull : ~0ull;
    const std::size_t n = name.size();
    const char* p = name.data();
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    const auto mix = [&](std::uint64_t chunk) {
        h = (h ^ (chunk & caseBits)) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    };
    const auto word = [&](std::size_t at) {
        std::uint64_t w;
        std::memcpy(&w, p + at, 8);
        return w;
    };
    if (n >= 8) {
        for (std::size_t at = 0; at + 8 < n; at += 8) mix(word(at));
        mix(word(n - 8));
    } else if (n >= 4) {
        std::uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        mix(std::uint64_t{first} << 32 | last);
    } else if (n > 0) {
        const auto byte = [&](std::size_t at) { return std::uint64_t{static_cast<unsigned char>(p[at])}; };
        mix(byte(0) << 16 | byte(n / 2) << 8 | byte(n - 1));
    }
    h *= 0xC4CEB9FE1A85EC53ull;
    return static_cast<std::uint32_t>(h >> 32);
}

// The filter of the names seen: a bit for each value of their hashes' low bits (about
// eight bits a name, for up to names names), and the bits that more than one name set,
// folded into a table small enough for the cache (a few more names then seem to share a
// bit, and are compared for nothing).
class NameFilter {
public:
    explicit NameFilter(std::size_t names) {
        while (bits_ < 8 * names) bits_ *= 2;
        folded_ = std::min<std::size_t>(bits_, std::size_t{1} << 21);
        seen_.assign(bits_ / 64, 0);
        again_.assign(folded_ / 64, 0);
    }
    // Sets the bits of hashes, each word asked for a few names ahead of its use so that
    // the misses overlap.
    void Mark(std::span<const std::uint32_t> hashes) {
        constexpr std::size_t kAhead = 16;
        const std::size_t n = hashes.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (i + kAhead < n) __builtin_prefetch(&seen_[(hashes[i + kAhead] & (bits_ - 1)) / 64]);
            const std::size_t b = hashes[i] & (bits_ - 1);
            if (seen_[b / 64] & bitOf(b)) again_[(b & (folded_ - 1)) / 64] |= bitOf(b);
            seen_[b / 64] |= bitOf(b);
        }
    }
    // Whether a name of this hash may be another's.
    bool Shared(std::uint32_t hash) const {
        const std::size_t b = hash & (folded_ - 1);
        return (again_[b / 64] & bitOf(b)) != 0;
    }

private:
    static std::uint64_t bitOf(std::size_t b) { return std::uint64_t{1} << (b % 64); }

    std::size_t bits_ = 64, folded_ = 64;
    std::vector<std::uint64_t> seen_, again_;
};

// Where a value's bytes stand in the decoded storage, which may still move as it grows
// (kInText for a value that is a view into the text).
struct Decoded {
    std::size_t offset, size;
};
inline constexpr Decoded kInText{std::size_t(-1), 0};

// Makes each name one variable among vars (one a line, in the text's order): a name seen
// again takes the place of its first line with the spelling and the value of its last
// (and decoded, when given, the same way); the others keep their order. A few names are
// compared one with another. Many pass a NameFilter first (hashes holds one a variable,
// or is made here; filter, when given, has all of them marked): only the names whose bit
// another name set too may be one, a few percent of the names, and only those are
// compared.
void KeepEachNameOnce(Variables& vars, std::vector<Decoded>* decoded, std::span<const std::uint32_t> hashes,
                      const NameFilter* filter, bool ignoreCase);

}  // namespace envfile
