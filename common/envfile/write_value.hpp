// The form a value is written in, by every program that writes one into an env text:
// the writing side of the grammar's reading rule (env_file.hpp).
#pragma once

#include <string>
#include <string_view>

#include "common/core/utils/secure_bytes.hpp"

namespace envfile {

// value in the first form that this grammar, python-dotenv (interpolating or not) and a
// POSIX shell's assignment all read back as exactly it: bare (a few safe ASCII characters
// only, and not when quoted is asked for), else in single quotes, else in double quotes
// with only \\ and \" escaped. A value without such a form gets the form this grammar
// reads back: as it is, else in single quotes, else in double quotes with escapes. In
// wiping storage, as every temporary that holds a value here.
using SecretText = std::basic_string<char, std::char_traits<char>, utils::WipingAllocator<char>>;
SecretText WriteValue(std::string_view value, bool quoted);

}  // namespace envfile
