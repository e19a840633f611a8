// The edit action: read and decrypt an encrypted env file, change its text (in an
// editor on a private copy, or by -s and -u), and replace the file whole, only if it
// still holds what was read.
#pragma once

#include <string_view>

#include "common/cli/help.hpp"
#include "common/cli/parser.hpp"
#include "common/cli/run.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/envfile/encrypted_text.hpp"
#include "common/outcome/outcome.hpp"

namespace editing {

// The editor's flags, declared once: its declaration and its action both name these.
// One table, each flag named by a reference into it (the declaration uses the table).
namespace flag {
inline constexpr std::string_view kSides[] = {"ours", "theirs"};
inline constexpr cli::Flag kAll[] = {
    {"input-file", "i", cli::FlagKind::Ordered,
     "encrypted env file to change (given again with --rekey: each file in turn)", "encrypted env file to change",
     "file", cli::Completes::EncryptedFile},
    {"set", "s", cli::FlagKind::Ordered, "set NAME=VALUE (NAME alone: the value from standard input)", "set NAME=VALUE",
     "name=value", cli::Completes::VariableName},
    {"unset", "u", cli::FlagKind::Ordered, "remove the variable NAME", "remove a variable", "name",
     cli::Completes::VariableName},
    {"take", "", cli::FlagKind::Ordered,
     "resolve a merge's conflicts by taking a side: ours, theirs, or SIDE:NAME,... for those variables",
     "resolve conflicts by taking a side", "side", cli::Completes::Text, kSides},
    {"rekey", "", cli::FlagKind::Bool, "encrypt under the ENV_ENCRYPTOR_NEW_KEY_* settings (key rotation)",
     "encrypt under the new key settings"},
    {"merge", "", cli::FlagKind::Bool, "merge BASE OURS THEIRS by variable into OURS (a git merge driver)",
     "merge BASE OURS THEIRS by variable (a git merge driver)"},
    {"git-setup", "", cli::FlagKind::Bool,
     "set up this git clone: the attributes, merge driver and diff of encrypted env files, the pre-commit hook",
     "set up the git clone for encrypted env files"},
    {"force", "", cli::FlagKind::Bool, "write a text shorter than 32 bytes that no one has seen first",
     "write a short text unseen"},
};
inline constexpr const cli::Flag& kInputFile = kAll[0];
inline constexpr const cli::Flag& kSet = kAll[1];
inline constexpr const cli::Flag& kUnset = kAll[2];
inline constexpr const cli::Flag& kTake = kAll[3];
inline constexpr const cli::Flag& kRekey = kAll[4];
inline constexpr const cli::Flag& kMerge = kAll[5];
inline constexpr const cli::Flag& kGitSetup = kAll[6];
inline constexpr const cli::Flag& kForce = kAll[7];
static_assert(kGitSetup.name == "git-setup" && kForce.name == "force" && std::size(kAll) == 8);
}  // namespace flag

using envfile::kShortestTold;
// The first line of a file that -s makes.
inline constexpr std::string_view kNewFileFirstLine = "# env-editor: one NAME=VALUE a line\n";
// The longest copy name before ".env": room is left for the files editors make beside it.
inline constexpr std::size_t kLongestCopyStem = 200;

// The failure of a mode that changes a file where -i names none.
inline constexpr std::string_view kNoInputFile = "input filename not specified";

// The one file of -i of a mode that changes one file: kNoInputFile where it names none,
// "several -i files need --rekey" where it names more.
utils::Result<std::string> OneInputFile(const cli::Context& ctx);

// The start of the names of the private folder and of a temporary file.
inline constexpr std::string_view kTemporaryPrefix = ".env-editor-";

outcome::Result<int> EditEnv(const cli::Context& ctx);

// The program's command-line declaration (app.cpp): what its main runs.
cli::App App();

// The name of the private copy: the input's base name with ".cenv" replaced by ".env" (or
// ".env" added), every character but letters, digits, ".", "-" and "_" made "_".
std::string CopyName(std::string_view inputName);

// Whether the editor's program file name is one of vim's or neovim's.
bool IsVimLike(std::string_view program);

}  // namespace editing
