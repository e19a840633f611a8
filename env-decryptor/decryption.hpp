// The decrypt action: read an encrypted env file, check and decrypt it, and hand the env
// text where it was asked for.
#pragma once

#include <string_view>

#include "common/cli/parser.hpp"
#include "common/cli/run.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/envfile/encrypted_text.hpp"
#include "common/envfile/formats.hpp"
#include "common/outcome/outcome.hpp"

namespace decryption {

using utils::Result;

// The decryptor's flags, declared once: its declaration and its action both name these.
// They are one table, each flag named by a reference into it, so that the program's
// declaration uses the table itself (no copy of a flag's texts to relocate at a start).
namespace flag {
inline constexpr auto kFormatUsage =
    cli::ConstText<128>().Append("write the variables as ").AppendListed(envfile::kFormatNames).Append(" reads them");
inline constexpr cli::Flag kAll[] = {
    {"input-file", "i", cli::FlagKind::Ordered,
     "encrypted env file to read (- for standard input; given again: a later file's value wins)",
     "encrypted env file to read", "file", cli::Completes::EncryptedFile},
    {"output-file", "o", cli::FlagKind::Text, "new file for the decrypted env text", "new file for the text", "file",
     cli::Completes::File},
    {"get", "g", cli::FlagKind::Text, "print the value of one variable", "print one value", "name",
     cli::Completes::VariableName},
    {"list", "l", cli::FlagKind::Bool, "print the variable names only", "print the names"},
    {"origins", "", cli::FlagKind::Bool, "print each name with the file and line that set its value",
     "print the file and line of each variable"},
    {"fingerprints", "", cli::FlagKind::Bool, "print each name with a fingerprint of its value (for git diff)",
     "print each name with a fingerprint of its value"},
    {"which-key", "", cli::FlagKind::Bool, "print which key reads the file: current or previous",
     "print which key reads the file"},
    {"which-format", "", cli::FlagKind::Bool, "print the file's format: 1, or 2 (the authenticated one)",
     "print the file's format"},
    {"format", "", cli::FlagKind::Text, kFormatUsage.View(), "the form of the output", "format", cli::Completes::Text,
     envfile::kFormatNames},
    {"require", "", cli::FlagKind::List, "fail before any output unless the files set these names (any mode)",
     "names the files must set", "name,...", cli::Completes::Text},
    {"require-from", "", cli::FlagKind::Text, "fail before any output unless the files set the names of this env file",
     "env file of names the files must set", "file", cli::Completes::File},
    {"check", "", cli::FlagKind::Bool, "check each file (the -i files, then the arguments) and print a line for each",
     "check files: readable, conflict-free, complete"},
};
inline constexpr const cli::Flag& kInputFile = kAll[0];
inline constexpr const cli::Flag& kOutputFile = kAll[1];
inline constexpr const cli::Flag& kGet = kAll[2];
inline constexpr const cli::Flag& kList = kAll[3];
inline constexpr const cli::Flag& kOrigins = kAll[4];
inline constexpr const cli::Flag& kFingerprints = kAll[5];
inline constexpr const cli::Flag& kWhichKey = kAll[6];
inline constexpr const cli::Flag& kWhichFormat = kAll[7];
inline constexpr const cli::Flag& kFormat = kAll[8];
inline constexpr const cli::Flag& kRequire = kAll[9];
inline constexpr const cli::Flag& kRequireFrom = kAll[10];
inline constexpr const cli::Flag& kCheck = kAll[11];
static_assert(kInputFile.name == "input-file" && kFormat.name == "format" && kCheck.name == "check" &&
              std::size(kAll) == 12);
}  // namespace flag

// The action: the file of -i decrypted to one of its outputs, as the parse context asks:
// the text as it is (to standard output or a new file, -o), one value (-g), the names
// (-l), where each is set (--origins), the variables in another tool's form (--format),
// the fingerprints, the key that reads it (--which-key), its format (--which-format), or
// a program run with the variables (the positional arguments), which ends with the
// program's own status. Several -i files are read as layers, a later file's value winning
// (the text as it is excepted); --check checks files and prints a line for each.
outcome::Result<int> DecryptEnv(const cli::Context& ctx);

// The program's command-line declaration (app.cpp): what its main runs.
cli::App App();

}  // namespace decryption
