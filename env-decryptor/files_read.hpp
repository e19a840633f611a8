// The decryptor's files: one read whole, several read as layers (a later file's value
// wins), and the names a run requires them to set.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cli/parser.hpp"
#include "common/core/utils/error.hpp"
#include "common/core/utils/keys.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/envfile/env_file.hpp"
#include "common/outcome/outcome.hpp"

namespace decryption {

using utils::Result;

inline constexpr std::string_view kStandardInput = "standard input";

// Reads the encrypted text: a file, or standard input for "-". The name that messages
// give it is set in shown.
Result<void> ReadEncrypted(std::string_view inputName, utils::SecureBytes& buffer, std::string_view& shown);

// One file read and decrypted: the name its messages give it, its text (in buffer) and
// its variables, the key it was read under and its format.
struct FileRead {
    std::string shown;
    utils::SecureBytes buffer;
    std::string_view text;
    envfile::EnvVars vars;
    std::vector<envfile::EnvLine> lines;  // where asked for: the lines that set the variables
    utils::KeyUsed key = utils::KeyUsed::Current;
    utils::FileFormat format = utils::FileFormat::One;
};

// How one file's reading failed: in the file (its reading, its decoding, its decryption,
// its grammar: the message without the file's name, as a line that names the file gives
// it), or in the run (the keys, which no file is the cause of).
struct FileFailure {
    enum class In { File, Decryption, Run } in;
    std::string shown;    // the file's name in messages
    std::string message;  // as one file's reading gives it
    // For a text that holds a merge's conflict markers: what they stand around.
    std::vector<std::string> conflicts;
    // The message without the file's name (envfile::WithoutName), and the same after it:
    // "b.cenv: env text line 3: invalid name" (the run's own failures as they are).
    std::string Reason() const;
    std::string Prefixed() const;
};

// The file called name read (an unchanged message for "-" given where standard input is
// a key file), decoded, decrypted (keys made on the first file that needs them) and its
// variables read (with their lines where lines is set).
std::expected<FileRead, FileFailure> ReadVariablesOf(std::string_view name, std::optional<utils::Keys>& keys,
                                                     bool ignoreCase, bool lines);

// The variables of several files read in order: each name once, in the order of its first
// appearance in any of them, with the value of the last file that sets it (names without
// case where ignoreCase: the spelling of that file too). from (where given) receives for
// each the file that set it (an index into files).
std::vector<envfile::EnvVar> Layered(std::span<const FileRead> files, bool ignoreCase,
                                     std::vector<std::size_t>* from = nullptr);

// The line (counted from 1, as the grammar's messages count lines) of the last line that
// sets name in a file read with its lines.
std::size_t LineOf(const FileRead& file, std::string_view name, bool ignoreCase);

// The names a run requires: those of --require (each value a list), then those of the
// plain env file of --require-from (read by the grammar, its values unused; an error is
// "FILE line N: REASON"), each with what required it.
class Required {
public:
    static Result<Required> Of(std::span<const std::string> listed, const std::string* fromFile);
    bool empty() const { return names_.empty(); }
    // "missing variables: A, B (required by .env.example)" for the names that vars do not
    // set (compared as ignoreCase says; an empty value sets a name), in the order required;
    // none: nothing.
    Result<void> Check(std::span<const envfile::EnvVar> vars, bool ignoreCase) const;

private:
    struct Name {
        std::string name;
        std::string by;
    };
    std::vector<Name> names_;
};

// The names the parse context requires (--require, --require-from).
Result<Required> RequiredOf(const cli::Context& ctx);

// --check: each file (the -i files, then the positional arguments) read alone, a line for
// each and a line of counts; status 1 when any failed.
outcome::Result<int> CheckFiles(const cli::Context& ctx);

}  // namespace decryption
