// CFB mode with 128-bit segments (NIST SP 800-38A), written once over one-block AES.
#pragma once

#include <cstddef>

namespace utils {

class AesBlock;

// Encrypts or decrypts data[0, n) in place under iv (16 bytes).
void CfbEncrypt(const AesBlock& block, const unsigned char* iv, unsigned char* data, std::size_t n) noexcept;
void CfbDecrypt(const AesBlock& block, const unsigned char* iv, unsigned char* data, std::size_t n) noexcept;

}  // namespace utils
