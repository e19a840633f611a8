// The merge of a text's lines of one name into one variable, through tables that fit a cache.
#include "common/envfile/names.hpp"

#include <optional>

#include "common/envfile/env_file.hpp"

namespace envfile {
namespace {

// A variable's index and its name's hash, for the tables below.
struct Entry {
    std::uint32_t hash, index;
};

// Calls merge(first, later) for each entry whose name is that of an earlier entry (first,
// the earliest, with its spelling as the last merge left it), entries in the order of
// their indices. Through tables that fit a cache: the entries are first put in groups by
// the top bits of their hashes, in order within a group, and each group gets a table of
// its own, so that no lookup waits for memory outside the cache.
template <class Vars, class Merge>
void mergeSameNames(const Vars& vars, std::span<const Entry> entries, bool ignoreCase, Merge merge) {
    constexpr std::size_t kGroup = 4096;
    const std::size_t n = entries.size();
    unsigned bits = 0;
    while ((n >> bits) > kGroup) ++bits;
    const auto groupOf = [bits](std::uint32_t h) -> std::size_t { return bits == 0 ? 0 : h >> (32 - bits); };
    std::vector<std::size_t> starts((std::size_t{1} << bits) + 1);
    for (const Entry& e : entries) ++starts[groupOf(e.hash) + 1];
    for (std::size_t g = 1; g < starts.size(); ++g) starts[g] += starts[g - 1];
    std::vector<Entry, utils::LargeAllocator<Entry>> grouped(n);
    {
        std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
        for (const Entry& e : entries) grouped[next[groupOf(e.hash)]++] = e;
    }
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t index = 0;  // the variable's index + 1; 0 for an empty slot
    };
    std::vector<Slot> table;
    for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
        const std::size_t count = starts[g + 1] - starts[g];
        std::size_t size = 16;
        while (size < 2 * count) size *= 2;
        table.assign(size, Slot{});
        const std::size_t mask = size - 1;
        for (std::size_t k = starts[g]; k < starts[g + 1]; ++k) {
            const auto [h, i] = grouped[k];
            for (std::size_t at = h & mask;; at = (at + 1) & mask) {
                Slot& slot = table[at];
                if (slot.index == 0) {
                    slot = Slot{h, i + 1};
                    break;
                }
                if (slot.hash == h && SameName(vars[slot.index - 1].name, vars[i].name, ignoreCase)) {
                    merge(slot.index - 1, i);
                    break;
                }
            }
        }
    }
}

}  // namespace

void KeepEachNameOnce(Variables& vars, std::vector<Decoded>* decoded, std::span<const std::uint32_t> hashes,
                      const NameFilter* filter, bool ignoreCase) {
    constexpr std::size_t kFew = 16;
    const std::size_t n = vars.size();
    bool merged = false;
    // Variable later is the name of variable first again: first takes it, later goes (an
    // empty name, which no variable has, marks it).
    const auto merge = [&](std::size_t first, std::size_t later) {
        vars[first] = vars[later];
        if (decoded) (*decoded)[first] = (*decoded)[later];
        vars[later].name = {};
        merged = true;
    };
    if (n <= kFew) {
        for (std::size_t i = 1; i < n; ++i)
            for (std::size_t f = 0; f < i; ++f)
                if (SameName(vars[f].name, vars[i].name, ignoreCase)) {
                    merge(f, i);
                    break;
                }
    } else {
        Hashes made;
        if (hashes.size() != n) {
            made.resize(n);
            for (std::size_t i = 0; i < n; ++i) made[i] = HashName(vars[i].name, ignoreCase);
            hashes = made;
        }
        std::optional<NameFilter> own;
        if (!filter) {
            own.emplace(n);
            own->Mark(hashes);
            filter = &*own;
        }
        std::vector<Entry> shared;
        for (std::size_t i = 0; i < n; ++i)
            if (filter->Shared(hashes[i])) shared.push_back(Entry{hashes[i], static_cast<std::uint32_t>(i)});
        mergeSameNames(vars, std::span<const Entry>(shared), ignoreCase, merge);
    }
    if (!merged) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (vars[i].name.empty()) continue;
        vars[kept] = vars[i];
        if (decoded) (*decoded)[kept] = (*decoded)[i];
        ++kept;
    }
    vars.resize(kept);
    if (decoded) decoded->resize(kept);
}

}  // namespace envfile
