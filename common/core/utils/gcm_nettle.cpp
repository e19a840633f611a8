// AES-256-GCM on Linux and other POSIX systems: Nettle's, the tag compared with memeql_sec.
#include <nettle/gcm.h>
#include <nettle/memops.h>

#include "common/core/utils/gcm.hpp"
#include "common/core/utils/secure_bytes.hpp"

namespace utils {
namespace {

// A GCM state keyed for one text (it holds the key's schedule: wiped when it goes).
struct State {
    gcm_aes256_ctx ctx;
    State(std::span<const unsigned char, kGcmKeySize> key, std::span<const unsigned char, kGcmNonceSize> nonce,
          std::span<const unsigned char> ad) {
        gcm_aes256_set_key(&ctx, key.data());
        gcm_aes256_set_iv(&ctx, nonce.size(), nonce.data());
        gcm_aes256_update(&ctx, ad.size(), ad.data());
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { Wipe(&ctx, sizeof ctx); }
};

}  // namespace

Result<void> GcmEncrypt(std::span<const unsigned char, kGcmKeySize> key,
                        std::span<const unsigned char, kGcmNonceSize> nonce, std::span<const unsigned char> ad,
                        std::span<unsigned char> text, std::span<unsigned char, kGcmTagSize> tag) {
    State s(key, nonce, ad);
    gcm_aes256_encrypt(&s.ctx, text.size(), text.data(), text.data());
    gcm_aes256_digest(&s.ctx, tag.size(), tag.data());
    return {};
}

Result<bool> GcmDecrypt(std::span<const unsigned char, kGcmKeySize> key,
                        std::span<const unsigned char, kGcmNonceSize> nonce, std::span<const unsigned char> ad,
                        std::span<unsigned char> text, std::span<const unsigned char, kGcmTagSize> tag) {
    State s(key, nonce, ad);
    gcm_aes256_decrypt(&s.ctx, text.size(), text.data(), text.data());
    unsigned char computed[kGcmTagSize];
    gcm_aes256_digest(&s.ctx, sizeof computed, computed);
    const bool same = memeql_sec(computed, tag.data(), kGcmTagSize) != 0;
    Wipe(computed, sizeof computed);
    return same;
}

}  // namespace utils
