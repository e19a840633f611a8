// The platform's AES block cipher, encryption direction only (CFB needs no other). One
// implementation file per platform: aes_nettle.cpp, aes_cng.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "common/core/utils/error.hpp"
#include "common/core/utils/secure_bytes.hpp"

namespace utils {

class AesBlock {
public:
    // Keys of 32 bytes only: the env cipher is AES-256.
    static Result<std::unique_ptr<AesBlock>> Create(std::span<const unsigned char> key);
    ~AesBlock();

    // out may equal in.
    void EncryptBlock(const unsigned char* in, unsigned char* out) const noexcept;
    // blocks independent blocks at once (the processor works on several together); out
    // may equal in.
    void EncryptBlocks(const unsigned char* in, unsigned char* out, std::size_t blocks) const noexcept;

    struct Impl;

private:
    explicit AesBlock(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

}  // namespace utils
