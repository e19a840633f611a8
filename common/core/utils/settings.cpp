// The one predicate over the list of key settings.
#include "common/core/utils/settings.hpp"

namespace utils {

bool IsKeySetting(std::string_view name, bool ignoreCase) noexcept {
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (const KeySettingName& s : kKeySettingNames) {
        const std::string_view listed = s.name;
        if (listed.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; same && i < name.size(); ++i)
            same = ignoreCase ? upper(name[i]) == listed[i] : name[i] == listed[i];
        if (same) return true;
    }
    return false;
}

}  // namespace utils
