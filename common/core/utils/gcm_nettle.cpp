// AES-256-GCM on Linux and other POSIX systems: Nettle's, the tag compared with memeql_sec.
#include <nettle/aes.h>
#include <nettle/ctr.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/core/utils/gcm.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/text/text.hpp"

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

namespace {

// The key stream of GCM's hash pass alone: none (the bytes go through as they are, while
// Nettle's GCM hashes them).
void noKeyStream(const void*, std::size_t length, std::uint8_t* dst, const std::uint8_t*) {
    std::memset(dst, 0, length);
}

}  // namespace

Result<bool> GcmDecryptInParts(std::span<const unsigned char, kGcmKeySize> key,
                               std::span<const unsigned char, kGcmNonceSize> nonce, std::span<const unsigned char> ad,
                               std::span<unsigned char> text, std::span<const unsigned char, kGcmTagSize> tag,
                               const Jobs& jobs, std::size_t& firstNotPrintable) {
    constexpr std::size_t kPiece = 16 << 10, kBlock = 16;
    const std::size_t blocks = (text.size() + kBlock - 1) / kBlock;
    // (The counter of the text's last block stays within its 32 bits.)
    if (blocks > 0xFFFFFFF0u) {
        auto opened = GcmDecrypt(key, nonce, ad, text, tag);
        if (opened && *opened)
            firstNotPrintable = text::FirstNotPrintable({reinterpret_cast<const char*>(text.data()), text.size()});
        return opened;
    }
    struct Keyed {
        aes256_ctx aes;
        gcm_key hash;
        gcm_ctx gcm;
        ~Keyed() { Wipe(this, sizeof *this); }
    } k;
    const auto encrypt = reinterpret_cast<nettle_cipher_func*>(aes256_encrypt);
    aes256_set_encrypt_key(&k.aes, key.data());
    gcm_set_key(&k.hash, &k.aes, encrypt);
    gcm_set_iv(&k.gcm, &k.hash, nonce.size(), nonce.data());
    gcm_update(&k.gcm, &k.hash, ad.size(), ad.data());
    // The tag first: GCM's hash of the ciphertext is a chain, on this thread, a piece at a
    // time through storage of its own.
    {
        alignas(64) unsigned char piece[kPiece];
        for (std::size_t done = 0; done < text.size();) {
            const std::size_t n = std::min(kPiece, text.size() - done);
            gcm_decrypt(&k.gcm, &k.hash, nullptr, noKeyStream, n, piece, text.data() + done);
            done += n;
        }
    }
    unsigned char computed[kGcmTagSize];
    gcm_digest(&k.gcm, &k.hash, &k.aes, encrypt, sizeof computed, computed);
    const bool same = memeql_sec(computed, tag.data(), kGcmTagSize) != 0;
    Wipe(computed, sizeof computed);
    if (!same) return false;
    // Then counter mode in parts at once: block i's key stream is the encryption of the
    // nonce and the 32-bit counter 2 + i.
    const auto [per, parts] = PartsOf(text.size(), jobs);
    // (Each piece checked while it is in the cache: its scan one of those joined.)
    const std::size_t piecesPer = (per + kPiece - 1) / kPiece;
    std::vector<text::PartScan> scans(parts * piecesPer);
    const std::string_view plain(reinterpret_cast<const char*>(text.data()), text.size());
    const std::function<void(std::size_t)> part = [&](std::size_t p) {
        const std::size_t from = std::min(text.size(), p * per), to = std::min(text.size(), from + per);
        unsigned char counter[kBlock];
        std::memcpy(counter, nonce.data(), nonce.size());
        const std::uint32_t first = static_cast<std::uint32_t>(2 + from / kBlock);
        for (int i = 0; i < 4; ++i) counter[12 + i] = static_cast<unsigned char>(first >> (24 - 8 * i));
        alignas(64) unsigned char piece[kPiece];
        std::size_t s = p * piecesPer;
        for (std::size_t done = from; done < to; ++s) {
            const std::size_t n = std::min(kPiece, to - done);
            ctr_crypt(&k.aes, encrypt, kBlock, counter, n, piece, text.data() + done);
            std::memcpy(text.data() + done, piece, n);
            scans[s] = text::ScanPart(plain, done, done + n);
            done += n;
        }
        Wipe(piece, sizeof piece);
        for (; s < (p + 1) * piecesPer; ++s) scans[s] = text::ScanPart(plain, to, to);
    };
    RunAll(jobs, parts, part);
    firstNotPrintable = text::JoinScans(plain, scans.data(), scans.size());
    return true;
}

}  // namespace utils
