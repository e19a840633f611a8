// The AES block on Windows: AES-256 on one block through CNG (ECB, under our own CFB-128).
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <cstdio>
#include <string>

#include "common/core/utils/aes.hpp"
#include "common/core/utils/error_text.hpp"

namespace utils {
// Wraps one CNG key handle so that CFB can have 16-byte blocks encrypted. Create opens the
// provider, sets its mode, sizes the key's memory and makes the key, in that order; the two
// encrypt methods then hand that key to BCryptEncrypt.
struct AesBlock::Impl {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    SecureBytes keyObject;
    // Runs before keyObject is freed, because the key handle lives in that memory. Either handle
    // is still null when Create gave up before setting it.
    ~Impl() {
        if (key) BCryptDestroyKey(key);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
};

AesBlock::AesBlock(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
AesBlock::~AesBlock() = default;

Result<std::unique_ptr<AesBlock>> AesBlock::Create(std::span<const unsigned char> key) {
    if (key.size() != 32) return Fail("invalid AES key size " + std::to_string(key.size()));
    auto impl = std::make_unique<Impl>();
    NTSTATUS s = BCryptOpenAlgorithmProvider(&impl->alg, BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(s)) return Fail(StatusText("AES provider", s));
    // Must come before the key is made: a key takes over the provider's mode at its creation, and
    // CNG's default for AES is CBC.
    s = BCryptSetProperty(impl->alg, BCRYPT_CHAINING_MODE,
                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                          sizeof(BCRYPT_CHAIN_MODE_ECB), 0);
    if (!BCRYPT_SUCCESS(s)) return Fail(StatusText("AES mode", s));
    DWORD objectSize = 0, got = 0;
    s = BCryptGetProperty(impl->alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize), sizeof objectSize,
                          &got, 0);
    if (!BCRYPT_SUCCESS(s)) return Fail(StatusText("AES object size", s));
    // CNG keeps the key in this buffer while the handle lives, so it must not be resized
    // afterwards.
    impl->keyObject.resize(objectSize);
    s = BCryptGenerateSymmetricKey(impl->alg, &impl->key, impl->keyObject.data(), objectSize,
                                   const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0);
    if (!BCRYPT_SUCCESS(s)) return Fail(StatusText("AES key", s));
    return std::unique_ptr<AesBlock>(new AesBlock(std::move(impl)));
}

void AesBlock::EncryptBlock(const unsigned char* in, unsigned char* out) const noexcept {
    ULONG got = 0;  // CNG encrypts in place when out is in
    BCryptEncrypt(impl_->key, const_cast<PUCHAR>(in), 16, nullptr, nullptr, 0, out, 16, &got, 0);
}

void AesBlock::EncryptBlocks(const unsigned char* in, unsigned char* out, std::size_t blocks) const noexcept {
    ULONG got = 0;  // ECB: each block on its own
    // Without a padding flag the length must be whole blocks: 5 blocks are 80 bytes in and 80 out.
    const ULONG bytes = static_cast<ULONG>(blocks * 16);
    BCryptEncrypt(impl_->key, const_cast<PUCHAR>(in), bytes, nullptr, nullptr, 0, out, bytes, &got, 0);
}
}  // namespace utils
