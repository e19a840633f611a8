// The editor's modes, each in a file of its own, chosen by the table in modes.cpp.
#pragma once

#include <optional>
#include <vector>

#include "common/cli/parser.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/core/utils/keys.hpp"
#include "common/outcome/outcome.hpp"
#include "rewrite.hpp"
#include "take.hpp"

namespace editing {

// The edit in an editor, on a private copy, with its lost-update loop (edit_mode.cpp).
outcome::Result<int> RunEdit(const cli::Context& ctx);
// -s and -u, with their prompts (set_mode.cpp).
outcome::Result<int> RunChanges(const cli::Context& ctx);
// --rekey, with any -s and -u (rekey_mode.cpp).
outcome::Result<int> RunRekey(const cli::Context& ctx);
// git's merge driver (merge_mode.cpp).
outcome::Result<int> RunMerge(const cli::Context& ctx);
// --git-setup: a clone set up for encrypted env files (git_setup_mode.cpp).
outcome::Result<int> RunGitSetup(const cli::Context& ctx);

// What a rewrite of a file asks for: the changes of -s and -u, the sides of --take,
// --force, and whether it re-keys (under newKey where given, else the current key).
struct RewriteRequest {
    std::vector<Change> changes;
    std::vector<Take> takes;
    bool force = false;
    bool rekey = false;
    const utils::Cipher* newKey = nullptr;
};
utils::Result<RewriteRequest> RequestOf(const cli::Context& ctx, const std::optional<utils::Cipher>& newKey,
                                        bool rekey);

// The request made to the file called name and written back; a file that another run
// changed meanwhile is read again and the changes made to what it holds now (set_mode.cpp).
// A re-keying always writes, in the format a re-keying writes. A text that held a merge's
// conflicts ends with those left ("still in conflict: A, B (NAME written)", status 1) or
// "no conflict left in NAME: git add NAME"; takes asked of a text without one, "no
// conflict in NAME: nothing written". keys are the run's: made by the first file that
// needs them, kept for the next.
outcome::Result<int> RewriteOne(const std::string& name, const RewriteRequest& request,
                                std::optional<utils::Keys>& keys);
// The same for the one file of -i.
outcome::Result<int> RewriteFile(const cli::Context& ctx, const std::optional<utils::Cipher>& newKey, bool rekey);

}  // namespace editing
