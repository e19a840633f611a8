// A merge's conflicts resolved by script: a side taken for all of them or for the
// conflicts of some variables, as plain functions over the text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/utils/error.hpp"
#include "common/core/utils/secure_bytes.hpp"

namespace editing {

// What --take asks: a side, for every conflict (no names) or for those of these variables.
struct Take {
    enum class Side { Ours, Theirs } side;
    std::vector<std::string> names;
};

// "ours", "theirs", "ours:A,B" or "theirs:A,B"; anything else fails with "unknown take:
// VALUE (ours, theirs, ours:NAME,..., theirs:NAME,...)".
utils::Result<Take> TakeOf(std::string_view value);

// The text with its conflicts (between a "<<<<<<<" and a ">>>>>>>" line, the sides split by
// a "=======" line, outside quoted values) resolved: by the takes (a take with names
// resolves the conflicts all of whose variables it names, and wins over one without; of
// two alike the later), and a conflict that holds a name of changed (one that -s or -u
// changes) and no take resolves by ours' lines, which the change then concerns. Every other
// byte is kept; a conflict left stands as it was. Names compare as ignoreCase says.
// Nothing for a text without a conflict.
std::optional<utils::SecureBytes> ResolveConflicts(std::string_view text, std::span<const Take> takes,
                                                   std::span<const std::string> changed, bool ignoreCase);

}  // namespace editing
