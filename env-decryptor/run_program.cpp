// The environment of a program run, as a plain function of the inherited entries and
// the file's variables. Nothing inherited is copied, and most inherited entries are let
// through on their first character: a run costs little beyond starting a process.
#include "run_program.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>

#include "common/core/utils/cipher.hpp"

namespace decryption {
namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string folded(std::string_view name, bool ignoreCase) {
    std::string out(name);
    if (ignoreCase)
        for (char& c : out) c = upper(c);
    return out;
}

// The name of an inherited entry: up to its first "=", a leading "=" (Windows' "=C:")
// belonging to the name.
std::string_view entryName(const char* entry) {
    const char* end = entry + (entry[0] == '=' ? 1 : 0);
    while (*end && *end != '=') ++end;
    return {entry, static_cast<std::size_t>(end - entry)};
}

// The names an inherited entry loses its place to, each with the index of the file's
// variable that wins (none for the key-material settings): looked up one by one while
// there are few, through a hash table of their folded forms when there are many.
class Names {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    Names(bool ignoreCase, std::size_t expected) : ignoreCase_(ignoreCase) { list_.reserve(std::min(expected, kFew)); }

    void add(std::string_view name, std::size_t index) {
        if (!name.empty()) {
            firsts_[static_cast<unsigned char>(name[0])] = true;
            if (ignoreCase_) {
                const char u = upper(name[0]), l = u >= 'A' && u <= 'Z' ? static_cast<char>(u - 'A' + 'a') : u;
                firsts_[static_cast<unsigned char>(u)] = firsts_[static_cast<unsigned char>(l)] = true;
            }
        }
        if (std::size_t* at = find(name)) {
            if (index != kNone) *at = index;
            return;
        }
        if (list_.size() < kFew) {
            list_.emplace_back(name, index);
            return;
        }
        if (table_.empty()) {
            for (const auto& [n, i] : list_) table_.emplace(folded(n, ignoreCase_), i);
        }
        table_.emplace(folded(name, ignoreCase_), index);
    }
    // For each first character, whether a name that starts with it may be one of them.
    const bool* firsts() const { return firsts_.data(); }
    // Whether the entry ("NAME=value") has one of the names.
    bool holds(const char* entry) {
        if (!table_.empty()) return find(entryName(entry)) != nullptr;
        for (const auto& [n, i] : list_) {
            std::size_t k = 0;
            while (k < n.size() && (ignoreCase_ ? upper(entry[k]) == upper(n[k]) : entry[k] == n[k])) ++k;
            if (k == n.size() && entry[k] == '=') return true;
        }
        return false;
    }
    std::size_t* find(std::string_view name) {
        if (name.empty() || !firsts_[static_cast<unsigned char>(name[0])]) return nullptr;
        if (!table_.empty()) {
            auto it = table_.find(folded(name, ignoreCase_));
            return it == table_.end() ? nullptr : &it->second;
        }
        for (auto& [n, i] : list_)
            if (same(n, name)) return &i;
        return nullptr;
    }

private:
    static constexpr std::size_t kFew = 16;
    bool same(std::string_view a, std::string_view b) const {
        if (a.size() != b.size()) return false;
        if (!ignoreCase_) return a == b;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (upper(a[i]) != upper(b[i])) return false;
        return true;
    }

    bool ignoreCase_;
    std::array<bool, 256> firsts_{};
    std::vector<std::pair<std::string_view, std::size_t>> list_;
    std::unordered_map<std::string, std::size_t> table_;
};

// Whether entry ("NAME=value") has the name, with case.
bool named(const char* entry, std::string_view name) {
    std::size_t k = 0;
    while (k < name.size() && entry[k] == name[k]) ++k;
    return k == name.size() && entry[k] == '=';
}

// The file's "NAME=value" entries in storage, sized once so that the entries stay valid;
// keep(i) says whether variable i is the one of its name that counts.
template <class Keep>
void appendVariables(std::span<const EnvVar> vars, utils::SecureBytes& storage, std::vector<const char*>& out,
                     Keep keep) {
    std::size_t size = 0;
    for (const EnvVar& v : vars) size += v.name.size() + 1 + v.value.size() + 1;
    storage.clear();
    storage.reserve(size);  // never grows below
    for (std::size_t i = 0; i < vars.size(); ++i) {
        const EnvVar& v = vars[i];
        if (!keep(i)) continue;
        const std::size_t start = storage.size();
        storage.insert(storage.end(), v.name.begin(), v.name.end());
        storage.push_back('=');
        storage.insert(storage.end(), v.value.begin(), v.value.end());
        storage.push_back('\0');
        out.push_back(reinterpret_cast<const char*>(storage.data() + start));
    }
}

// The usual case: names with case and a few variables, each name once (the grammar gives
// each name once), looked up one by one.
std::vector<const char*> mergeFew(std::span<const char* const> inherited, std::span<const EnvVar> vars,
                                  utils::SecureBytes& storage) {
    const std::string_view keys[] = {utils::kKeyMaterialSetting, utils::kKeyMaskSetting};
    std::array<bool, 256> firsts{};
    for (std::string_view k : keys) firsts[static_cast<unsigned char>(k[0])] = true;
    for (const EnvVar& v : vars) firsts[static_cast<unsigned char>(v.name[0])] = true;
    std::vector<const char*> out(inherited.size() + vars.size());
    const char** kept = out.data();
    for (const char* entry : inherited) {
        if (firsts.data()[static_cast<unsigned char>(entry[0])]) {
            bool drop = named(entry, keys[0]) || named(entry, keys[1]);
            for (std::size_t i = 0; i < vars.size() && !drop; ++i) drop = named(entry, vars[i].name);
            if (drop) continue;
        }
        *kept++ = entry;
    }
    out.resize(static_cast<std::size_t>(kept - out.data()));
    appendVariables(vars, storage, out, [](std::size_t) { return true; });
    return out;
}

}  // namespace

std::vector<const char*> MergeEnvironment(std::span<const char* const> inherited, std::span<const EnvVar> vars,
                                          bool ignoreCase, utils::SecureBytes& storage) {
    if (!ignoreCase && vars.size() <= 16) return mergeFew(inherited, vars, storage);
    Names names(ignoreCase, vars.size() + 2);
    names.add(utils::kKeyMaterialSetting, Names::kNone);
    names.add(utils::kKeyMaskSetting, Names::kNone);
    for (std::size_t i = 0; i < vars.size(); ++i) names.add(vars[i].name, i);

    std::vector<const char*> out(inherited.size() + vars.size());
    const char** kept = out.data();
    const bool* firsts = names.firsts();
    const char* const* from = inherited.data();
    for (const char* const* end = from + inherited.size(); from != end; ++from) {
        // Every inherited entry of such a name goes, also a second one of that name, which
        // a lookup would never find but a program could still read. Most entries are told
        // apart by their first character alone.
        const char* entry = *from;
        if (firsts[static_cast<unsigned char>(entry[0])] && names.holds(entry)) continue;
        *kept++ = entry;
    }
    out.resize(static_cast<std::size_t>(kept - out.data()));
    // Of two variables whose names differ only in case, the later wins.
    appendVariables(vars, storage, out, [&](std::size_t i) { return *names.find(vars[i].name) == i; });
    return out;
}

}  // namespace decryption
