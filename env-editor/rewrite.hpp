// Changing the variables of an env text where they stand: -s and -u as plain functions
// over its bytes, every byte that no change concerns (comments, blank lines, other
// variables) kept as it was.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/core/utils/error.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/envfile/env_file.hpp"

namespace editing {

using utils::Result;

struct Change {
    enum class Kind { Set, Unset } kind;
    std::string name;
    utils::SecureBytes value;  // for Set
};

// The text with the changes applied in order. Set of a name that is set gives the last
// line that sets it the new value (its place, its "export " and its comment kept) and
// removes the earlier ones; of a name that is not set it adds "NAME=VALUE" at the end
// (after a line feed where the text lacks one; with the line end, CR LF or LF, that the
// text's lines mostly use). Unset removes every line that sets the name. With
// ignoreCase names compare without ASCII case and a changed line takes the spelling
// given. The result is read back before it is given: every value asked for is there.
// Failures: "invalid name: NAME", "value of NAME is not printable", "variable not set:
// NAME", and the grammar's "env text line N: REASON" for the text itself. A merge's marker
// lines are refused, or read as lines that set nothing (markers AsLines: the changes then
// concern names outside the conflicts).
Result<utils::SecureBytes> Rewrite(std::string_view text, std::span<const Change> changes, bool ignoreCase,
                                   envfile::Markers markers = envfile::Markers::Refused);

}  // namespace editing
