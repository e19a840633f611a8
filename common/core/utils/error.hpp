// Error values of the cipher package (and of every operation of the programs): one
// message text. A service reads the message of every call that fails; nothing throws.
#pragma once

#include <expected>
#include <string>

namespace utils {

struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

}  // namespace utils
