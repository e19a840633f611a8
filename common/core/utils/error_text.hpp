// The system's descriptions of its error codes, as every message of the package and the
// programs gives them.
#pragma once

#include <string>

namespace utils {

// Windows: the system's description of an error code, in English where there is one, as
// UTF-8 and without its line end.
std::string WindowsErrorText(unsigned long code);

// Windows: a CNG status for what failed, as "WHAT: status 0xXXXXXXXX".
std::string StatusText(const char* what, long status);

// POSIX: the C library's description of an errno value with its first letter in lower case.
std::string ErrnoText(int err);

}  // namespace utils
