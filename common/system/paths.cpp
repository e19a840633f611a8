// Program names by the path rules of POSIX and of Windows, and the name a Windows open
// uses, as pure functions.
#include "common/system/system.hpp"

namespace sys {

std::unexpected<utils::Error> RunFailure(std::string message, int status) {
    utils::Error e{std::move(message)};
    e.failureStatus = status;
    return std::unexpected(std::move(e));
}

std::string PosixFolderOf(std::string_view name) {
    auto slash = name.rfind('/');
    if (slash == std::string_view::npos) return ".";
    while (slash > 0 && name[slash - 1] == '/') --slash;
    return slash == 0 ? "/" : std::string(name.substr(0, slash));
}

std::u16string OwnerOnlySecurityDescriptor(std::u16string_view userSid) {
    const std::u16string sid(userSid);
    return u"O:" + sid + u"D:P(A;;FA;;;" + sid + u")";
}

std::string PosixBaseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

// Length of the volume name at the start of path: "C:", "\\server\share" or a
// device prefix such as "\\.\NAME" or "\\?\NAME".
std::size_t volumeNameLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
        return 2;
    if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
        // \\server\share: the two components after the leading separators.
        std::size_t i = 2;
        if (i < path.size() && isSep(path[i])) return 0;  // three separators: no volume
        auto component = [&] {
            while (i < path.size() && !isSep(path[i])) ++i;
        };
        component();
        if (i >= path.size()) return path.size();
        ++i;
        component();
        return i;
    }
    return 0;
}

}  // namespace

std::string WindowsProgramName(std::string_view path) {
    if (path.empty()) return ".";
    while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
    path.remove_prefix(std::min(volumeNameLength(path), path.size()));
    auto sep = path.find_last_of("\\/");
    if (sep != std::string_view::npos) path.remove_prefix(sep + 1);
    if (path.empty()) return "\\";
    return std::string(path);
}

std::u16string WindowsOpenName(std::u16string_view name, std::u16string_view fullPath) {
    constexpr std::size_t kShortPath = 248;  // shorter full paths open as given everywhere
    auto devicePath = [](std::u16string_view p) { return p.starts_with(u"\\\\?\\") || p.starts_with(u"\\\\.\\"); };
    if (devicePath(name) || fullPath.empty() || fullPath.size() < kShortPath) return std::u16string(name);
    if (devicePath(fullPath)) return std::u16string(fullPath);
    // The prefix turns off the system's own normalisation, so the separators must be
    // backslashes already.
    std::u16string full(fullPath);
    for (char16_t& c : full)
        if (c == u'/') c = u'\\';
    if (full.starts_with(u"\\\\")) return u"\\\\?\\UNC\\" + full.substr(2);
    return u"\\\\?\\" + full;
}

}  // namespace sys
