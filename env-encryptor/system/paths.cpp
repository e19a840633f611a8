// Program names by the path rules of POSIX and of Windows, as pure functions.
#include "system/system.hpp"

namespace sys {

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

}  // namespace sys
