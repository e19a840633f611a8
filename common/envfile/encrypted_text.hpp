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
// in place: afterwards buffer holds the IV and the ciphertext. The text is base64 with
// padding, optionally followed by spaces, tabs, CR and LF; anything else fails with
// "not an encrypted env file: NAME: REASON", and git's conflict markers around base64
// lines (a line merge's) with "NAME holds git's conflict markers around its encrypted
// text: ...".
Result<void> DecodeEncryptedText(std::string_view name, utils::SecureBytes& buffer);

// How a reader asks for its text: the grammar's rule too (where the action reads the
// variables), or the printable rule alone (the text as it is).
enum class Reading { Text, Variables };

// The env text of an encrypted env file's text (in buffer, read from the file called
// name): decoded, decrypted and checked to be text, all where it lies. The text is a view
// into buffer, after the IV; used, where given, says which key it was read under. The keys
// are keys; when it holds none, they are made from the key settings (commands run as the
// programs run them) once the text is known to be encrypted, and kept there for the rest
// of the run: the settings are read once (a key file may be a pipe, a command may ask).
Result<std::string_view> DecryptEncryptedText(std::string_view name, utils::SecureBytes& buffer,
                                              std::optional<utils::Keys>& keys, Reading reading = Reading::Variables,
                                              utils::KeyUsed* used = nullptr);

// The same for an action that reads the variables: the text's variables as ParseEnvText
// reads them (its message after the decryption's). The text stays in buffer after the
// IV, as above.
Result<EnvVars> DecryptEnvVariables(std::string_view name, utils::SecureBytes& buffer, std::optional<utils::Keys>& keys,
                                    bool ignoreCase, utils::KeyUsed* used = nullptr);

// The first steps of both: the text decoded (DecodeEncryptedText), then the keys made
// from the key settings where keys holds none yet.
Result<void> DecodeWithKeys(std::string_view name, utils::SecureBytes& buffer, std::optional<utils::Keys>& keys);

// Whether a decrypted text is an env text, its merge's marker lines read as lines: the
// further rule by which a reader of its variables chooses the key it is read under.
bool ReadsAsEnvText(std::string_view text);

using utils::CheckDecryptedText;

}  // namespace envfile
