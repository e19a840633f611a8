// Reading an encrypted env file, shared by every program that reads one: its base64 text
// decoded where it lies, and the rule that a decrypted env text is text.
#pragma once

#include <optional>
#include <string_view>

#include "common/core/utils/cipher.hpp"
#include "common/core/utils/error.hpp"
#include "common/core/utils/secure_bytes.hpp"

namespace envfile {

using utils::Result;

// The encrypted env file's text (in buffer, as read from the file called name) decoded
// in place: afterwards buffer holds the IV and the ciphertext. The text is base64 with
// padding, optionally followed by spaces, tabs, CR and LF; anything else fails with
// "not an encrypted env file: NAME: REASON".
Result<void> DecodeEncryptedText(std::string_view name, utils::SecureBytes& buffer);

// The env text of an encrypted env file's text (in buffer, read from the file called
// name): decoded, decrypted and checked to be text, all where it lies. The text is a view
// into buffer, after the IV. The key is key; when it holds none, it is made from the key
// settings once the text is known to be encrypted, and kept there for the rest of the
// run: the settings are read once (a key file may be a pipe).
Result<std::string_view> DecryptEncryptedText(std::string_view name, utils::SecureBytes& buffer,
                                              std::optional<utils::Cipher>& key);

// Whether a decrypted env text is text: valid UTF-8 without a control character other
// than TAB, CR and LF. The format has no tag, so a wrong key gives random bytes, which
// fail within their first few: "decrypted text is not printable at byte N: ...", or for
// a text saved as UTF-16 "decrypted text is UTF-16: ...". No message shows the bytes.
Result<void> CheckDecryptedText(std::string_view plain);

}  // namespace envfile
