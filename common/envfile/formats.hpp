// The variables of an env text in the forms other tools read: shell assignments, JSON, a
// docker env file, PowerShell, a CI runner's environment file.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/core/utils/error.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/envfile/env_file.hpp"

namespace envfile {

enum class Format { Env, Sh, Json, Docker, PowerShell, GitHub };
// The formats' names, in the order of Format.
inline constexpr std::string_view kFormatNames[] = {"env", "sh", "json", "docker", "powershell", "github"};

// The format of a name (one of kFormatNames), or none.
std::optional<Format> FormatNamed(std::string_view name);

// The output of variables in a form, made a chunk at a time into one wiping buffer, so
// that a large text's output is never held whole.
class FormatOutput {
public:
    // The next chunk of the output, empty once all of it was given; valid until the next
    // call. A chunk holds whole variables, as many as fit its size, or one larger alone.
    std::span<const unsigned char> Next() { return Next(buffer_); }
    // The same into buffer (grown to the chunk size, or more for one larger variable),
    // valid while buffer is: chunks made into buffers in turn.
    std::span<const unsigned char> Next(utils::SecureBytes& buffer);
    // Whether the whole output is one chunk.
    bool OneChunk() const { return oneChunk_; }

private:
    friend utils::Result<FormatOutput> FormatVariables(
        std::span<const EnvVar>, Format, const std::function<utils::Result<void>(std::span<unsigned char>)>&,
        std::size_t);
    friend utils::Result<FormatOutput> FormatVariables(
        const EnvVars&, Format, const std::function<utils::Result<void>(std::span<unsigned char>)>&, std::size_t);
    FormatOutput(std::span<const EnvVar> vars, Format format, std::string delimiter, std::size_t chunkSize);

    std::span<const EnvVar> vars_;
    Format format_;
    // Whether the names are known to be the grammar's (letters, digits, "_", "." and "-"),
    // which a JSON string holds as they are.
    bool grammarNames_ = false;
    std::string delimiter_;
    std::size_t next_ = 0;
    bool started_ = false, ended_ = false;
    std::size_t room_ = 0;  // a chunk's size
    bool oneChunk_ = true;
    utils::SecureBytes buffer_;
};

// The chunk size of a FormatOutput.
inline constexpr std::size_t kFormatChunk = 1 << 20;

// vars (each name once, in order, valid while the output is) in the form, checked whole
// before any output is made (a failure comes before the first chunk):
// - Sh: "export NAME='value'" lines, a "'" as '\''; a name that cannot be a shell
//   variable fails: "name A.b cannot be a shell variable".
// - Json: one object, names in order, RFC 8259 strings (UTF-8 kept, control characters
//   escaped), a final LF.
// - Docker: "NAME=value" lines, the value as it stands; fails for what that format cannot
//   carry: "value of NAME holds a line end: --format docker cannot carry it", "value of
//   NAME starts and ends with a quote: ...", "the line of NAME is longer than 64 KiB: ..." (its line feed counted).
// - PowerShell: "$env:NAME = 'value'" lines ("${env:A.b}" for a name with "." or "-"),
//   every "'" and U+2018 to U+201B doubled, a line end as "'...' + "`n" + '...'".
// - GitHub: "NAME<<DELIM", the value, "DELIM", with DELIM made of random letters (from
//   random, which fills its span) and found in no value; NODE_OPTIONS, which the runner
//   refuses, fails: "NODE_OPTIONS cannot be set through GITHUB_ENV".
// Env is not a form of the variables (the text is written as it is) and fails.
utils::Result<FormatOutput> FormatVariables(std::span<const EnvVar> vars, Format format,
                                            const std::function<utils::Result<void>(std::span<unsigned char>)>& random,
                                            std::size_t chunkSize = kFormatChunk);

// The same for the variables a text sets, whose names are the grammar's and whose reading
// found whether all of them are shell variables' names: where they are, Sh does not look
// at each name again, and Json never looks for a character to escape in a name.
utils::Result<FormatOutput> FormatVariables(const EnvVars& vars, Format format,
                                            const std::function<utils::Result<void>(std::span<unsigned char>)>& random,
                                            std::size_t chunkSize = kFormatChunk);

// The same output whole, in wiping storage.
utils::Result<utils::SecureBytes> WriteFormat(
    std::span<const EnvVar> vars, Format format,
    const std::function<utils::Result<void>(std::span<unsigned char>)>& random, std::size_t chunkSize = kFormatChunk);

}  // namespace envfile
