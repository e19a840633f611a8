// The environment of a program run, as a plain function of the inherited entries and
// the file's variables. Nothing inherited is copied: a run costs little beyond starting a
// process.
#include "program_environment.hpp"

#include <array>
#include <cctype>
#include <string>
#include <unordered_map>

#include "common/core/utils/settings.hpp"
#include "common/text/text.hpp"

namespace decryption {
namespace {

std::string folded(std::string_view name, bool ignoreCase) {
    std::string out(name);
    if (ignoreCase)
        for (char& c : out) c = text::AsciiUpper(c);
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
// variable that wins (none for the key-material settings), by their folded forms.
class Names {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    Names(bool ignoreCase, std::size_t expected) : ignoreCase_(ignoreCase) { table_.reserve(expected); }

    void add(std::string_view name, std::size_t index) {
        if (name.empty()) return;
        const std::string key = folded(name, ignoreCase_);
        firsts_[static_cast<unsigned char>(key[0])] = true;
        if (ignoreCase_) firsts_[static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(key[0])))] = true;
        auto [it, added] = table_.try_emplace(key, index);
        if (!added && index != kNone) it->second = index;
    }
    // Whether a name that starts with c may be one of them.
    bool mayStartWith(char c) const { return firsts_[static_cast<unsigned char>(c)]; }
    const std::size_t* find(std::string_view name) const {
        auto it = table_.find(folded(name, ignoreCase_));
        return it == table_.end() ? nullptr : &it->second;
    }

private:
    bool ignoreCase_;
    std::array<bool, 256> firsts_{};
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

constexpr std::string_view kKeySettingPrefix = utils::kKeySettingPrefix;

// The usual case: names with case and a few variables, each name once (the grammar gives
// each name once), looked up one by one; most inherited entries are passed on their first
// character alone.
std::vector<const char*> mergeFew(std::span<const char* const> inherited, std::span<const EnvVar> vars,
                                  utils::SecureBytes& storage) {
    std::array<bool, 256> firsts{};
    // A program gets its settings, not the key: no inherited key setting reaches it (every
    // one's name starts with the settings' prefix).
    firsts[static_cast<unsigned char>(kKeySettingPrefix[0])] = true;
    for (const EnvVar& v : vars) firsts[static_cast<unsigned char>(v.name[0])] = true;
    std::vector<const char*> out(inherited.size() + vars.size());
    const char** kept = out.data();
    for (const char* entry : inherited) {
        if (firsts.data()[static_cast<unsigned char>(entry[0])]) {
            const std::string_view name = entryName(entry);
            bool drop = entry[name.size()] == '=' && utils::IsKeySetting(name, false);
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
    constexpr std::size_t kFew = 16;
    if (!ignoreCase && vars.size() <= kFew) return mergeFew(inherited, vars, storage);
    Names names(ignoreCase, vars.size() + std::size(utils::kKeySettingNames));
    for (const auto& k : utils::kKeySettingNames) names.add(k.name, Names::kNone);
    for (std::size_t i = 0; i < vars.size(); ++i) names.add(vars[i].name, i);

    std::vector<const char*> out(inherited.size() + vars.size());
    const char** kept = out.data();
    for (const char* entry : inherited) {
        // Every inherited entry of such a name goes, also a second one of that name, which
        // a lookup would never find but a program could still read.
        // (An entry without "=" sets no variable, whatever its text: it stays, as above.)
        if (names.mayStartWith(entry[0])) {
            const std::string_view name = entryName(entry);
            if (entry[name.size()] == '=' && names.find(name)) continue;
        }
        *kept++ = entry;
    }
    out.resize(static_cast<std::size_t>(kept - out.data()));
    // Of two variables whose names differ only in case, the later wins.
    appendVariables(vars, storage, out, [&](std::size_t i) { return *names.find(vars[i].name) == i; });
    return out;
}

}  // namespace decryption
