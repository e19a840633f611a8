// A three-way merge of env texts by variable: what each side changed against their base,
// name by name, with comment and blank lines merged as the blocks that stand before each
// variable; conflicts marked as a line merge marks them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/utils/error.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/envfile/env_file.hpp"

namespace editing {

inline constexpr std::size_t kDefaultMarkerSize = 7;

struct Merged {
    utils::SecureBytes text;
    // What conflicts, in the order of the text: a variable's name, or "comment lines
    // before NAME" / "comment lines at the end". Empty for a clean merge.
    std::vector<std::string> conflicts;
};

// ours and theirs merged over base. A name changed on a side when its last value (as the
// grammar reads it, names with case) differs from base's, or it was added or removed.
// A name that one side changed and the other left takes the change; the same change on
// both is taken once; different changes, or a change against a removal, conflict. The
// result keeps ours' lines in their order: a value theirs changed takes theirs' line in
// place of ours' last line of the name, a name theirs removed loses its lines, a name
// theirs added comes with the comment lines before it after the variable it follows in
// theirs (and after the names ours added there). The comment and blank lines before each
// variable (and at the end) merge as one block the same way. A conflict stands as
//     <<<<<<< ours / ours' lines / ======= / theirs' lines / >>>>>>> theirs
// with markers of markerSize characters and the line end ours' lines mostly use.
// base may hold marker lines (read as comments); ours and theirs must read by the grammar
// ("env text line N: REASON").
utils::Result<Merged> MergeTexts(std::string_view base, std::string_view ours, std::string_view theirs,
                                 std::size_t markerSize = kDefaultMarkerSize);

using envfile::Listed;

}  // namespace editing
