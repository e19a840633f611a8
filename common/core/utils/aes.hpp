// The platform's AES block cipher, encryption direction only (CFB needs no other),
// and the platform's secure random source and settings. One implementation file
// per platform: aes_nettle.cpp, aes_cng.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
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

// Fills out from the operating system's secure source, all bytes or an error.
Result<void> FillRandom(std::span<unsigned char> out);

// The platform's own parts of FillRandom and Wipe (which add the test seams, where the
// build has them): the secure source, and a wipe the optimiser cannot drop.
Result<void> systemRandom(std::span<unsigned char> out);
void wipeMemory(void* p, std::size_t n) noexcept;

// The value of a process setting (environment variable), if set, as UTF-8 (on Windows read
// as UTF-16), in wiping storage: the one settings reader of the package and the programs.
std::optional<SecureBytes> ReadSetting(const char* name);

// The value a key setting's file holds: its content without a UTF-8 byte-order mark at
// its start and the line ends at its end (the setting's own rules apply to the rest).
std::string_view KeyFileValue(std::string_view content);

// The bytes of the file at path (UTF-8; on Windows opened as UTF-16), in wiping storage.
// Failures: "open PATH: TEXT", "read PATH: TEXT".
Result<SecureBytes> ReadSettingFile(const std::string& path);

// Windows: the system's description of an error code, in English where there is one, as
// UTF-8 and without its line end, as every message of the package and the programs gives it.
std::string WindowsErrorText(unsigned long code);

// POSIX: the C library's description of an errno value with its first letter in lower
// case, as every message of the package and the programs gives it.
std::string ErrnoText(int err);

}  // namespace utils
