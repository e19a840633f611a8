// The POSIX rules of names as plain functions: the folder of a name and a program's base
// name; and what a program's environment may hold, on either system.
#include "common/system/platform_rules.hpp"

namespace sys {

std::string PosixFolderOf(std::string_view name) {
    auto slash = name.rfind('/');
    if (slash == std::string_view::npos) return ".";
    while (slash > 0 && name[slash - 1] == '/') --slash;
    return slash == 0 ? "/" : std::string(name.substr(0, slash));
}

std::string PosixBaseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<long long> KeyCommandTimeout(std::optional<std::string_view> value, bool terminal) {
    if (!value) return terminal ? 0 : 60;
    const std::string_view v = *value;
    const bool digits = !v.empty() && v.size() <= 9 && v.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits)
        return utils::Fail(std::string(kKeyCommandTimeoutSetting) +
                           ": not a whole number of seconds: " + std::string(v));
    return std::stoll(std::string(v));
}

std::string KeyCommandNotFound(const std::string& setting, std::string_view firstWord) {
    std::string_view digits = firstWord;
    if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
    const bool hex = !digits.empty() && digits.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    if (firstWord.size() > 64 || hex) return "program not found (the first word of " + setting + ")";
    return "program not found: " + std::string(firstWord);
}

std::string WithThousands(std::size_t n) {
    const std::string digits = std::to_string(n);
    std::string shown;
    shown.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) shown += ',';
        shown += digits[i];
    }
    return shown;
}

std::string EnvironmentTooLarge(std::span<const std::string> args, std::span<const char* const> env,
                                std::size_t oneLimit, std::size_t allLimit, bool utf16) {
    const auto sizeOf = [&](std::string_view entry) { return utf16 ? Utf8ToUtf16(entry).size() : entry.size() + 1; };
    std::size_t all = 0;
    for (const std::string& a : args) all += a.size() + 1;
    for (const char* e : env) {
        if (e == nullptr) continue;
        const std::string_view entry(e);
        const std::size_t size = sizeOf(entry);
        if (size > oneLimit)
            return "its environment is too large (" + std::string(entry.substr(0, entry.find('='))) + " holds " +
                   WithThousands(size) + (utf16 ? " characters" : " bytes") + "; this system takes at most " +
                   WithThousands(oneLimit) + " for one variable)";
        all += entry.size() + 1;
    }
    if (all > allLimit)
        return "its environment is too large (" + WithThousands(all) +
               " bytes with the arguments; this system takes at most " + WithThousands(allLimit) + ")";
    return {};
}

}  // namespace sys
