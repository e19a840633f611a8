// Reading an encrypted env file, shared by every program that reads one: its base64 text
// decoded where it lies, and the rule that a decrypted env text is text.
#pragma once

#include <optional>
#include <string_view>

#include "common/core/utils/cipher.hpp"
#include "common/core/utils/error.hpp"
#include "common/core/utils/keys.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/envfile/env_file.hpp"

namespace envfile {

using utils::Result;

// The encrypted env file's text (in buffer, as read from the file called name) decoded
// in place, and its format: afterwards buffer holds the IV and the ciphertext (format 1),
// or the nonce, the ciphertext and the tag (format 2, whose text starts "cenv2:"). The
// text is base64 with padding, optionally followed by spaces, tabs, CR and LF; anything
// else fails with "not an encrypted env file: NAME: REASON" (offsets count from the
// file's start), and git's conflict markers around base64 lines (a line merge's) with
// "NAME: " and kMarkersAroundTheText.
Result<utils::FileFormat> DecodeEncryptedText(std::string_view name, utils::SecureBytes& buffer);
// The same from text (left as it is) into out, which holds the decoded bytes afterwards.
Result<utils::FileFormat> DecodeEncryptedText(std::string_view name, std::string_view text, utils::SecureBytes& out);
inline constexpr std::string_view kMarkersAroundTheText =
    "git's merge markers around the encrypted text: merge with the merge driver (env-editor --git-setup)";

// How a reader asks for its text: the grammar's rule too (where the action reads the
// variables), or the printable rule alone (the text as it is).
enum class Reading { Text, Variables };

// Whether a reader refuses format 1 under ENV_ENCRYPTOR_FORMAT=2-only (the decryptor's
// modes), or reads it whatever the setting (the editor, so that old branches still merge).
enum class TwoOnly { Obeyed, Ignored };

// A decrypted file: its text (a view into the buffer it was decrypted in), the key it was
// read under and its format.
struct Decrypted {
    std::string_view text;
    utils::KeyUsed key = utils::KeyUsed::Current;
    utils::FileFormat format = utils::FileFormat::One;
};

// The env text of an encrypted env file's text (in buffer, read from the file called
// name): decoded, decrypted and checked to be text, all where it lies (the text after the
// IV or the nonce). A format 2 text is used only once its tag is verified: a failed tag
// is its only message, and no rule is applied to a text before. The keys are keys; when
// it holds none, they are made from the key settings (commands run as the programs run
// them) once the text is known to be encrypted, and kept there for the rest of the run:
// the settings are read once (a key file may be a pipe, a command may ask).
Result<Decrypted> DecryptEncryptedText(std::string_view name, utils::SecureBytes& buffer,
                                       std::optional<utils::Keys>& keys, Reading reading = Reading::Variables,
                                       TwoOnly twoOnly = TwoOnly::Obeyed);

// DecryptEncryptedText's steps after the decoding (DecodeWithKeys): the text of a decoded
// file of that format, under keys (a format 1 text in parts at once where jobs are given).
Result<Decrypted> DecryptDecoded(std::string_view name, utils::SecureBytes& buffer, utils::FileFormat format,
                                 const utils::Keys& keys, Reading reading = Reading::Variables,
                                 TwoOnly twoOnly = TwoOnly::Obeyed, const utils::Jobs* jobs = nullptr);

// The same for an action that reads the variables: the text's variables as ParseEnvText
// reads them (its message after the decryption's). The text stays in buffer, as above.
Result<EnvVars> DecryptEnvVariables(std::string_view name, utils::SecureBytes& buffer, std::optional<utils::Keys>& keys,
                                    bool ignoreCase);

// The keys made from the key settings (as the programs make them) where keys holds none.
Result<void> MakeKeys(std::optional<utils::Keys>& keys);

// The first steps of both: the text decoded (DecodeEncryptedText), then the keys made
// from the key settings where keys holds none yet.
Result<utils::FileFormat> DecodeWithKeys(std::string_view name, utils::SecureBytes& buffer,
                                         std::optional<utils::Keys>& keys);

// The last step for a decoded text of format 2, or of format 1 that 2-only may refuse:
// the refusal, or the text decrypted under the key whose tag it carries and checked to
// be text. (Format 1's decryption is Keys::DecryptRawInPlace's, with its key rule.)
Result<std::string_view> DecryptFormat2(std::string_view name, utils::SecureBytes& buffer, const utils::Keys& keys,
                                        utils::KeyUsed* used = nullptr, const utils::Jobs* jobs = nullptr);
Result<void> CheckFormatAllowed(std::string_view name, utils::FileFormat format, const utils::Keys& keys,
                                TwoOnly twoOnly);

// A decrypted format 1 text shorter than this may be a wrong key's output that passed the
// text rule by chance (a random text of n bytes passes with a chance of about 0.82 x 0.464^n).
inline constexpr std::size_t kShortestTold = 32;

// Whether a decrypted text is an env text, its merge's marker lines read as lines: the
// further rule by which a reader of its variables chooses the key it is read under.
bool ReadsAsEnvText(std::string_view text);

using utils::CheckDecryptedText;

// A reading message of the file called name without its name, as a line that names the
// file before it gives it (the name where it starts the message, or after "open " or a
// message's ": "; a later mention, such as a command to type, stays).
std::string WithoutName(std::string_view message, std::string_view name);

}  // namespace envfile
