// The encrypt action: gather the env text, check it, encrypt it, write the file.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/cli/parser.hpp"
#include "common/cli/run.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/system/system.hpp"

namespace encryption {

using utils::Result;

// The encryptor's flags, declared once: its declaration and its action both name these.
// One table, each flag named by a reference into it (the declaration uses the table).
namespace flag {
inline constexpr cli::Flag kAll[] = {
    {"input-file", "i", cli::FlagKind::Text, "env file for encryption", "env file to encrypt", "file",
     cli::Completes::EnvFile},
    {"output-file", "o", cli::FlagKind::Text, "name for output encrypted file", "encrypted file to write", "file",
     cli::Completes::File},
    {"env", "e", cli::FlagKind::List, "Environment variables in key=value format", "KEY=VALUE pairs",
     "KEY=VALUE[,...]"},
};
inline constexpr const cli::Flag& kInputFile = kAll[0];
inline constexpr const cli::Flag& kOutputFile = kAll[1];
inline constexpr const cli::Flag& kEnv = kAll[2];
}  // namespace flag

// The description its screens show. Its users and their scripts already see it (and tests
// pin it): it stays as it is.
inline constexpr std::string_view kDescription = "A new cli application";

// The start of the name of the temporary file that an output is written to first.
inline constexpr std::string_view kTemporaryPrefix = ".env-encryptor-";

// The env text, kept behind utils::kIvSize bytes of headroom so that it is encrypted
// where it lies.
struct EnvText {
    utils::SecureBytes buffer;
    // The file the input was read from, so that a derived output never replaces it.
    std::optional<sys::FileIdentity> input;
    std::span<const unsigned char> Bytes() const {
        return std::span<const unsigned char>(buffer).subspan(utils::kIvSize);
    }
};

// The encrypted env file content, held as the IV and the ciphertext (format 2: the nonce,
// the ciphertext and the tag, after the prefix): it is encoded as base64 piece by piece
// while it is written, never as a second full-size copy.
struct EncryptedContent {
    utils::SecureBytes raw;
    utils::FileFormat format = utils::FileFormat::One;
    std::string Text() const;  // the whole content at once
};

// The action: reads input-file, output-file and env from the parse context.
Result<void> EncryptEnv(const cli::Context& ctx);

// The program's command-line declaration (app.cpp): what its main runs.
cli::App App();

// The input file's bytes (none when inputName is empty), one line feed, the pair lines.
Result<EnvText> PrepareEnvData(const std::string& inputName, std::span<const std::string> pairs);

Result<void> Validate(std::string_view inputName, std::string_view outputValue, std::span<const unsigned char> envText);

// The encrypted env file content, made from the env text in place, in the format that
// ENV_ENCRYPTOR_FORMAT names (format 1 where it is unset; "2-only" writes format 2), read
// in the key settings' one pass.
Result<EncryptedContent> EncryptBytes(EnvText&& envText);

// Writes content under name (base64 text, no line break), replacing the file whole;
// notInto, when given, is the input file, which the output must not be.
Result<void> WriteEncryptedFile(const std::string& name, const EncryptedContent& content,
                                const sys::NotInto* notInto = nullptr);

// The input name with every ".env" replaced by ".cenv".
std::string DeriveOutputName(std::string_view inputName);

}  // namespace encryption
