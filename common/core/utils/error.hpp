// Error values shared by the cipher package and the tool: one message text and,
// for the rare error that ends the process with a status of its own, that status.
#pragma once

#include <expected>
#include <string>

namespace utils {

struct Error {
    std::string message;
    int exitStatus = 0;  // 0: an ordinary error, reported by the caller's usual route
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

}  // namespace utils
