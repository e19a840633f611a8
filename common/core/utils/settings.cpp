// The key settings: the one predicate over their list, and reading a setting in either of
// its forms.
#include "common/core/utils/settings.hpp"

#include <algorithm>

#include "common/core/utils/os.hpp"

namespace utils {
namespace {

bool blank(const std::optional<SecureBytes>& v) {
    return !v || std::all_of(v->begin(), v->end(),
                             [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

std::string_view SettingValue(std::string_view v) {
    constexpr std::string_view blanks = " \t\r\n";
    auto first = v.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    v = v.substr(first, v.find_last_not_of(blanks) - first + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

Result<KeySettingValue> ReadKeySetting(const char* name) {
    const std::string fileName = std::string(name) + "_FILE";
    auto direct = ReadSetting(name);
    auto file = ReadSetting(fileName.c_str());
    const bool hasDirect = !blank(direct), hasFile = !blank(file);
    if (hasDirect && hasFile) return Fail(std::string(name) + " given twice: in the environment and as a file");
    KeySettingValue out;
    if (hasDirect) out.value = std::move(direct);
    if (!hasFile) return out;
    out.path = std::string(SettingValue(AsText(*file)));
    auto content = ReadSettingFile(out.path);
    if (!content) return Fail(fileName + ": " + content.error().message);
    const std::string_view text = KeyFileValue(AsText(*content));
    // A named file that holds nothing is a fault of the file, not a setting left unset.
    if (SettingValue(text).empty()) return Fail(fileName + ": " + out.path + " is empty");
    out.value.emplace(text.begin(), text.end());
    return out;
}

std::string KeyFileSettingPath(const char* name) {
    auto v = ReadSetting(name);
    return v ? std::string(SettingValue(AsText(*v))) : std::string();
}

std::string_view KeyFileValue(std::string_view content) {
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
    return content;
}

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
