// The editor's modes, each in a file of its own, chosen by the table in modes.cpp.
#pragma once

#include <optional>
#include <vector>

#include "common/cli/parser.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/outcome/outcome.hpp"

namespace editing {

// The edit in an editor, on a private copy, with its lost-update loop (edit_mode.cpp).
outcome::Result<int> RunEdit(const cli::Context& ctx);
// -s and -u, with their prompts (set_mode.cpp).
outcome::Result<int> RunChanges(const cli::Context& ctx);
// --rekey, with any -s and -u (rekey_mode.cpp).
outcome::Result<int> RunRekey(const cli::Context& ctx);
// git's merge driver (merge_mode.cpp).
outcome::Result<int> RunMerge(const cli::Context& ctx);

// The changes of -s and -u made to the file and written back, under newKey where given
// (else the current key); a file that another run changed meanwhile is read again and
// the changes made to what it holds now (set_mode.cpp). A re-keying (rekey) always
// writes, in the format a re-keying writes.
outcome::Result<int> RewriteFile(const cli::Context& ctx, const std::optional<utils::Cipher>& newKey, bool rekey);

}  // namespace editing
