// CFB-128: each key-stream block is the encryption of the previous ciphertext block
// (the IV for the first); a final partial block uses only the bytes it needs.
#include "common/core/utils/cfb.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/core/utils/aes.hpp"
#include "common/core/utils/secure_bytes.hpp"

namespace utils {
namespace {

template <bool Encrypt>
void cfb(const AesBlock& block, const unsigned char* iv, unsigned char* data, std::size_t n) noexcept {
    alignas(16) unsigned char fb[16];
    std::memcpy(fb, iv, 16);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        block.EncryptBlock(fb, fb);
        std::uint64_t k[2], d[2];
        std::memcpy(k, fb, 16);
        std::memcpy(d, data + i, 16);
        std::uint64_t c0 = k[0] ^ d[0], c1 = k[1] ^ d[1];
        std::memcpy(data + i, &c0, 8);
        std::memcpy(data + i + 8, &c1, 8);
        // The next feedback is the ciphertext: what was just written when encrypting,
        // what was read when decrypting.
        if constexpr (Encrypt) {
            std::memcpy(fb, &c0, 8);
            std::memcpy(fb + 8, &c1, 8);
        } else {
            std::memcpy(fb, d, 16);
        }
    }
    if (i < n) {
        block.EncryptBlock(fb, fb);
        for (std::size_t j = 0; i + j < n; ++j) data[i + j] ^= fb[j];
    }
    Wipe(fb, sizeof fb);
}

}  // namespace

void CfbEncrypt(const AesBlock& block, const unsigned char* iv, unsigned char* data, std::size_t n) noexcept {
    cfb<true>(block, iv, data, n);
}

void CfbDecrypt(const AesBlock& block, const unsigned char* iv, unsigned char* data, std::size_t n) noexcept {
    // Decryption needs no previous result: each key-stream block is the encryption of a
    // ciphertext block that is already there, so a run of them is encrypted at once.
    constexpr std::size_t kRun = 64;  // blocks
    alignas(16) unsigned char stream[kRun * 16];
    alignas(16) unsigned char fb[16];
    std::memcpy(fb, iv, 16);
    std::size_t i = 0;
    while (n - i >= 32) {
        const std::size_t blocks = std::min(kRun, (n - i) / 16);
        // Inputs: the feedback, then the ciphertext blocks before the last of the run.
        std::memcpy(stream, fb, 16);
        std::memcpy(stream + 16, data + i, (blocks - 1) * 16);
        std::memcpy(fb, data + i + (blocks - 1) * 16, 16);
        block.EncryptBlocks(stream, stream, blocks);
        for (std::size_t j = 0; j < blocks * 16; j += 8) {
            std::uint64_t k, d;
            std::memcpy(&k, stream + j, 8);
            std::memcpy(&d, data + i + j, 8);
            d ^= k;
            std::memcpy(data + i + j, &d, 8);
        }
        i += blocks * 16;
    }
    Wipe(stream, sizeof stream);
    cfb<false>(block, fb, data + i, n - i);
    Wipe(fb, sizeof fb);
}

}  // namespace utils
