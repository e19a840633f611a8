// The cipher package's operating-system calls, one implementation file per system
// (os_posix.cpp, os_windows.cpp): the secure random source, large allocations, the
// process settings and reading a key file. A service uses them where it reads a setting
// or a key file itself as the package does.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/core/utils/error.hpp"
#include "common/core/utils/secure_bytes.hpp"

namespace utils {

// Fills out from the operating system's secure source, all bytes or an error.
Result<void> FillRandom(std::span<unsigned char> out);

// The value of a process setting (environment variable), if set, as UTF-8 (on Windows read
// as UTF-16), in wiping storage: the one settings reader of the package and the programs.
std::optional<SecureBytes> ReadSetting(const char* name);
// The values of many settings, in one pass over the environment: values[i] for names[i]
// (names compared as the system does: without case on Windows).
void ReadSettings(std::span<const std::string_view> names, std::span<std::optional<SecureBytes>> values);

// The bytes of a key file at path (UTF-8; on Windows opened as UTF-16), in wiping storage:
// a regular file or a pipe of at most kKeyFileLimit bytes that other users may not change
// (POSIX). Failures: "open PATH: TEXT", "read PATH: TEXT", "PATH is not a regular file",
// "PATH is larger than 64 KiB", "PATH may be changed by other users".
Result<SecureBytes> ReadSettingFile(const std::string& path);

}  // namespace utils
