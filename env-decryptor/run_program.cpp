// The environment of a program run, as a plain function of the inherited entries and
// the file's variables.
#include "run_program.hpp"

#include <unordered_map>

#include "common/core/utils/cipher.hpp"
#include "common/system/system.hpp"

namespace decryption {
namespace {

std::string folded(std::string_view name, bool ignoreCase) {
    std::string out(name);
    if (ignoreCase)
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

utils::SecretStrings MergeEnvironment(std::span<const std::string> inherited, std::span<const EnvVar> vars,
                                      bool ignoreCase) {
    // Each name the file sets, with the index of its variable that wins.
    std::unordered_map<std::string, std::size_t> fileNames;
    for (std::size_t i = 0; i < vars.size(); ++i) fileNames[folded(vars[i].name, ignoreCase)] = i;
    const std::string material = folded(utils::kKeyMaterialSetting, ignoreCase);
    const std::string mask = folded(utils::kKeyMaskSetting, ignoreCase);

    utils::SecretStrings out;
    out.reserve(inherited.size() + vars.size());
    for (const std::string& entry : inherited) {
        const std::string name = folded(sys::EnvironmentEntryName(entry), ignoreCase);
        // Every inherited entry of a name the file sets goes, also a second one of that
        // name, which a lookup would never find but a program could still read.
        if (fileNames.contains(name) || name == material || name == mask) continue;
        out.emplace_back(entry);
    }
    for (std::size_t i = 0; i < vars.size(); ++i) {
        const EnvVar& v = vars[i];
        if (ignoreCase && fileNames[folded(v.name, true)] != i) continue;
        std::string& entry = out.emplace_back();
        entry.reserve(v.name.size() + 1 + v.value.size());
        entry.append(v.name).append("=").append(utils::AsText(v.value));
    }
    return out;
}

}  // namespace decryption
