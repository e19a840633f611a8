// The decrypt action: read an encrypted env file, check and decrypt it, and hand the env
// text where it was asked for.
#pragma once

#include <string_view>

#include "common/cli/parser.hpp"
#include "common/cli/run.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/envfile/encrypted_text.hpp"
#include "common/outcome/outcome.hpp"

namespace decryption {

using utils::Result;

// The decryptor's flags, declared once: its declaration and its action both name these.
namespace flag {
inline constexpr cli::Flag kInputFile{"input-file", "i", cli::FlagKind::Text,
                                      "encrypted env file to read (- for standard input)"};
inline constexpr cli::Flag kOutputFile{"output-file", "o", cli::FlagKind::Text, "new file for the decrypted env text"};
inline constexpr cli::Flag kGet{"get", "g", cli::FlagKind::Text, "print the value of one variable"};
inline constexpr cli::Flag kList{"list", "l", cli::FlagKind::Bool, "print the variable names only"};
inline constexpr cli::Flag kFingerprints{"fingerprints", "", cli::FlagKind::Bool,
                                         "print each name with a fingerprint of its value (for git diff)"};
inline constexpr cli::Flag kWhichKey{"which-key", "", cli::FlagKind::Bool,
                                     "print which key reads the file: current or previous"};
inline constexpr cli::Flag kFormat{"format", "", cli::FlagKind::Text,
                                   "write the variables as env, sh, json, docker, powershell or github reads them"};
}  // namespace flag

// The action: reads input-file, output-file, get, list and format from the parse context, and a
// program to run from the positional arguments; a program run ends with its own status.
outcome::Result<int> DecryptEnv(const cli::Context& ctx);

// The program's command-line declaration (app.cpp): what its main runs.
cli::App App();

// What the parse context asks, checked before anything is read: a "--" with no program
// after it ("no program to run after --"), a format of no known name ("unknown format: X
// (env, sh, json, docker, powershell, github)"), then the output modes, which exclude one
// another: the text (-o, --format), -g, -l and a program to run ("-o and -g exclude each
// other", the first two asked, in that order).
Result<void> CheckRequest(const cli::Context& ctx);

}  // namespace decryption
