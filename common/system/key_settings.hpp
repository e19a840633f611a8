// The key of both programs: the two key-material settings, read into wiping storage and
// checked by the cipher package with its messages.
#pragma once

#include "common/core/utils/cipher.hpp"

namespace sys {

utils::Result<utils::Cipher> NewCipherFromSettings();

}  // namespace sys
