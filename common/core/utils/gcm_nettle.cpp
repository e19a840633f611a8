// AES-256-GCM on Linux and other POSIX systems: Nettle's, the tag compared with memeql_sec.
#include <nettle/gcm.h>
#include <nettle/memops.h>

#include <algorithm>
#include <cstring>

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
                        std::span<unsigned char> text, std::span<const unsigned char, kGcmTagSize> tag,
                        const std::function<void(std::size_t)>& decrypted) {
    State s(key, nonce, ad);
    // A piece at a time into aligned storage of its own, then back: Nettle's decryption
    // into another buffer encrypts its counters in one call, where in place it goes a few
    // blocks at a time (some 30 % faster on a large text). The storage is wiped.
    constexpr std::size_t kPiece = 16 << 10, kTold = std::size_t{1} << 20;
    alignas(64) unsigned char piece[kPiece];
    std::size_t done = 0;
    while (done < text.size()) {
        const std::size_t n = std::min(kPiece, text.size() - done);
        gcm_aes256_decrypt(&s.ctx, n, piece, text.data() + done);
        std::memcpy(text.data() + done, piece, n);
        done += n;
        if (decrypted && (done % kTold == 0 || done == text.size())) decrypted(done);
    }
    Wipe(piece, sizeof piece);
    unsigned char computed[kGcmTagSize];
    gcm_aes256_digest(&s.ctx, sizeof computed, computed);
    const bool same = memeql_sec(computed, tag.data(), kGcmTagSize) != 0;
    Wipe(computed, sizeof computed);
    return same;
}

}  // namespace utils
