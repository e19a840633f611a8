// A large text's variables read fast: with a second thread beside the grammar's reading,
// and as the text is decrypted. The variables are those envfile::ParseEnvText reads, and
// an error is its error; only the time differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/core/utils/cipher.hpp"
#include "common/core/utils/error.hpp"
#include "common/core/utils/keys.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/envfile/env_file.hpp"
#include "common/system/threads.hpp"

namespace bulk {

using utils::Result;

// The variables of text as ParseEnvText reads them; a text of many lines is counted in
// halves on two threads, and a text of many variables has a second thread beside its
// reading (the pages of its tables mapped ahead, its names' hashes marked behind it).
Result<envfile::EnvVars> ParseEnvText(std::string_view text, bool ignoreCase);

// The same for a text being decrypted where it lies (on a thread beside the decryption),
// read as it is decrypted: decrypted tells how many of its bytes from its start are
// plaintext so far, then kAllDecrypted once all are and are text, or kNotDecrypted where
// they will not be (the result is then an error of no use). A line that fails before the
// whole text is there is read again once it is.
inline constexpr std::uint64_t kAllDecrypted = ~std::uint64_t{0} - 1, kNotDecrypted = ~std::uint64_t{0};
Result<envfile::EnvVars> ParseDecryptingText(std::string_view text, bool ignoreCase, sys::Progress& decrypted);

// Whether the text of an encrypted file of encodedSize bytes is large enough for the
// reading that follows its decryption: a few of the decryption's steps.
bool FollowsDecryption(std::size_t encodedSize);

// envfile::DecryptEnvVariables for a large text: its variables read on a second thread as
// it is decrypted (where one starts); the printable rule still decides first, and random
// bytes of a wrong key are read no further than their first lines.
Result<envfile::EnvVars> DecryptEnvVariables(std::string_view name, utils::SecureBytes& buffer,
                                             std::optional<utils::Keys>& keys, bool ignoreCase);

}  // namespace bulk
