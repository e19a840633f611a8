// AES-256-GCM over a whole text, from the platform's crypto library: the authenticated
// format's cipher. One implementation file per platform: gcm_nettle.cpp, gcm_cng.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "common/core/utils/error.hpp"
#include "common/core/utils/jobs.hpp"

namespace utils {

inline constexpr std::size_t kGcmKeySize = 32, kGcmNonceSize = 12, kGcmTagSize = 16;

// Encrypts text in place under key and nonce, with ad as the additional data, and gives
// its tag in tag.
Result<void> GcmEncrypt(std::span<const unsigned char, kGcmKeySize> key,
                        std::span<const unsigned char, kGcmNonceSize> nonce, std::span<const unsigned char> ad,
                        std::span<unsigned char> text, std::span<unsigned char, kGcmTagSize> tag);

// Decrypts text in place and checks tag (in constant time): false where the tag is not
// the text's (the text then holds bytes of no use, which the caller wipes). decrypted,
// where given, is told how many bytes from the text's start are decrypted so far, a step
// at a time where the library decrypts in steps: bytes not yet verified, which only a
// reader that holds what it finds until the result comes may look at.
Result<bool> GcmDecrypt(std::span<const unsigned char, kGcmKeySize> key,
                        std::span<const unsigned char, kGcmNonceSize> nonce, std::span<const unsigned char> ad,
                        std::span<unsigned char> text, std::span<const unsigned char, kGcmTagSize> tag,
                        const std::function<void(std::size_t)>& decrypted = {});

// The same for a large text in parts at once (jobs), each part checked against the
// printable rule by the job that decrypted it: firstNotPrintable receives the offset of the
// text's first byte that breaks it (text::FirstNotPrintable's), or its size. Where the
// library lets the tag be computed first (Nettle), it is, on one thread, and only a text
// whose tag holds is decrypted (in counter mode's parts); else the whole text is decrypted
// as above.
Result<bool> GcmDecryptInParts(std::span<const unsigned char, kGcmKeySize> key,
                               std::span<const unsigned char, kGcmNonceSize> nonce, std::span<const unsigned char> ad,
                               std::span<unsigned char> text, std::span<const unsigned char, kGcmTagSize> tag,
                               const Jobs& jobs, std::size_t& firstNotPrintable);

}  // namespace utils
