// AES-256-GCM over a whole text, from the platform's crypto library: the authenticated
// format's cipher. One implementation file per platform: gcm_nettle.cpp, gcm_cng.cpp.
#pragma once

#include <cstddef>
#include <span>

#include "common/core/utils/error.hpp"

namespace utils {

inline constexpr std::size_t kGcmKeySize = 32, kGcmNonceSize = 12, kGcmTagSize = 16;

// Encrypts text in place under key and nonce, with ad as the additional data, and gives
// its tag in tag.
Result<void> GcmEncrypt(std::span<const unsigned char, kGcmKeySize> key,
                        std::span<const unsigned char, kGcmNonceSize> nonce, std::span<const unsigned char> ad,
                        std::span<unsigned char> text, std::span<unsigned char, kGcmTagSize> tag);

// Decrypts text in place and checks tag (in constant time): false where the tag is not
// the text's (the text then holds bytes of no use, which the caller wipes).
Result<bool> GcmDecrypt(std::span<const unsigned char, kGcmKeySize> key,
                        std::span<const unsigned char, kGcmNonceSize> nonce, std::span<const unsigned char> ad,
                        std::span<unsigned char> text, std::span<const unsigned char, kGcmTagSize> tag);

}  // namespace utils
