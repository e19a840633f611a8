// A large encrypted file read and decoded in parts at once, on the machine's cores: the
// first step of its decryption in parts (Cipher's form with jobs is the second).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/core/utils/cipher.hpp"
#include "common/core/utils/jobs.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/system/system.hpp"

namespace bulk {

// The smallest encrypted file read in parts: below it the threads' start costs more than
// they save (measured with bench/compare.sh's sizes).
inline constexpr std::size_t kPartsFrom = std::size_t{1} << 20;

// A large file (a regular file of at least kPartsFrom bytes, as sys::ReadWholeFile hands
// it over) read and decoded into buffer in parts at once, where its text decodes (base64
// after format 2's prefix, blanks at the end), as envfile::DecodeEncryptedText decodes it
// (the IV and the ciphertext, or the nonce, the ciphertext and the tag), and its format.
// Nothing where it does not, or changed while it was read: the whole read and
// DecodeEncryptedText then give the result or the message (buffer is left empty). The
// parts are jobs', made for the machine's cores (OnCores(Workers())) where it holds none.
std::optional<utils::FileFormat> ReadDecoded(const sys::FileAtOffsets& file, utils::SecureBytes& buffer,
                                             std::optional<utils::Jobs>& jobs);

}  // namespace bulk
