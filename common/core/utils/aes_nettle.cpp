// The AES block on Linux and other POSIX systems: AES-256 from Nettle.
#include <nettle/aes.h>

#include <string>

#include "common/core/utils/aes.hpp"

namespace utils {

// Holds Nettle's expanded AES-256 key, which Create sets once and the two encrypt methods only
// read; the destructor wipes it, since the key can be worked out from its round keys.
struct AesBlock::Impl {
    aes256_ctx ctx;
    ~Impl() { Wipe(&ctx, sizeof ctx); }
};

AesBlock::AesBlock(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
AesBlock::~AesBlock() = default;

Result<std::unique_ptr<AesBlock>> AesBlock::Create(std::span<const unsigned char> key) {
    if (key.size() != AES256_KEY_SIZE) return Fail("invalid AES key size " + std::to_string(key.size()));
    auto impl = std::make_unique<Impl>();
    aes256_set_encrypt_key(&impl->ctx, key.data());
    return std::unique_ptr<AesBlock>(new AesBlock(std::move(impl)));
}

void AesBlock::EncryptBlock(const unsigned char* in, unsigned char* out) const noexcept {
    // Nettle takes the length in bytes and the destination before the source, the reverse of this
    // method's order.
    aes256_encrypt(&impl_->ctx, AES_BLOCK_SIZE, out, in);
}

void AesBlock::EncryptBlocks(const unsigned char* in, unsigned char* out, std::size_t blocks) const noexcept {
    aes256_encrypt(&impl_->ctx, blocks * AES_BLOCK_SIZE, out, in);
}

}  // namespace utils
