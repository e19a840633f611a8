// The env-file grammar, shared by every program that reads or rewrites an env text: what
// a text sets, as plain functions over its bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/core/utils/error.hpp"
#include "common/core/utils/secure_bytes.hpp"

namespace envfile {

using utils::Result;

struct EnvVar {
    std::string name;
    utils::SecureBytes value;
};

// The variables of an env text, each name once in the order of its first line, with
// the value of its last line; "env text line N: REASON" on the first line that breaks
// the grammar. No message shows a value or the text of a line. With ignoreCase (names
// in a Windows environment) names that differ only in ASCII case are one name, in the
// place of its first line with the spelling and the value of its last.
Result<std::vector<EnvVar>> ParseEnvText(std::string_view text, bool ignoreCase = false);

// Whether two names are one: the same bytes, or with ignoreCase the same but for ASCII case.
bool SameName(std::string_view a, std::string_view b, bool ignoreCase);

// Whether name is a variable name of the grammar: ASCII letters, digits, "_", "." and
// "-", not starting with a digit.
bool IsEnvName(std::string_view name);

}  // namespace envfile
