// The POSIX rules of names as plain functions: the folder of a name and a program's base
// name.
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

}  // namespace sys
