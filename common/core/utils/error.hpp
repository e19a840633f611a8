// Error values shared by the cipher package and the programs: one message text and,
// for the rare error that ends the process with a status of its own, that status.
#pragma once

#include <expected>
#include <string>

namespace utils {

struct Error {
    std::string message;
    int exitStatus = 0;  // 0: an ordinary error, reported by the caller's usual route
    // The status that follows the failure line of an ordinary error (a program that
    // could not be started ends with 126 or 127, as shells do).
    int failureStatus = 1;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

}  // namespace utils
