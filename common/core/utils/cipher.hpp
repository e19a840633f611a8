// The env cipher: AES-256 in CFB-128 mode under the deployment key, a fresh random
// IV per encryption, and the encrypted env file as one base64 text (IV, then ciphertext):
// format 1. Not protected: format 1 has no authentication tag, so a changed byte decrypts
// to a changed byte and a cut file to a shorter text. Format 2 (EncryptFormat2) carries a
// tag: a changed or cut file is refused.
// A service makes a Cipher from the key settings (NewCipher) and reads a file with
// DecryptAES; during a key rotation it uses keys.hpp.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/core/utils/error.hpp"
#include "common/core/utils/jobs.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/core/utils/settings.hpp"

namespace utils {

inline constexpr std::size_t kBlockSize = 16;
inline constexpr std::size_t kIvSize = 16;
inline constexpr std::size_t kKeySize = 32;
// The step of a decryption that tells its progress (a multiple of the block size).
inline constexpr std::size_t kDecryptionStep = std::size_t{1} << 20;

class AesBlock;

inline constexpr std::string_view kFingerprintLabel = "env-encryptor fingerprint v1";
inline constexpr std::size_t kFingerprintDigits = 12;

// Length of the encrypted env file for a plaintext of n bytes: 4 * ceil((16 + n) / 3).
std::size_t EncryptedLength(std::size_t n);

// Format 2, the authenticated one: "cenv2:", then one base64 text of a 12-byte random
// nonce, the text under AES-256-GCM with K_gcm = HMAC-SHA-256(the AES key, the ASCII bytes
// "env-encryptor gcm v2") and the prefix as additional data, and the 16-byte tag. Its
// length for n bytes of text: 6 + 4 * ceil((28 + n) / 3).
inline constexpr std::string_view kFormat2Prefix = "cenv2:";
inline constexpr std::string_view kGcmLabel = "env-encryptor gcm v2";
inline constexpr std::size_t kFormat2NonceSize = 12, kFormat2TagSize = 16, kFormat2Overhead = 28;
std::size_t Format2Length(std::size_t n);

// The two formats of an encrypted env file, told apart by format 2's prefix.
enum class FileFormat { One = 1, Two = 2 };

// Every operation of a moved-from Cipher fails ("cipher has no key: it was moved from").
class Cipher {
public:
    Cipher(Cipher&&) noexcept;
    Cipher& operator=(Cipher&&) noexcept;
    ~Cipher();

    // The encrypted env file content for plaintext, which is only read.
    Result<std::string> EncryptAES(std::span<const unsigned char> plaintext) const;

    // The same without a copy: buffer holds kIvSize bytes of headroom followed by the
    // plaintext, and on success holds the encrypted env file content. Reserving
    // EncryptedLength(plaintext size) beforehand avoids any reallocation. On failure the
    // buffer still holds the plaintext after its headroom; a buffer shorter than the
    // headroom fails ("buffer shorter than the IV headroom").
    Result<void> EncryptAESInPlace(SecureBytes& buffer) const;

    // The same up to the base64 step: afterwards buffer holds the IV and the ciphertext,
    // for a caller that encodes while it writes (Base64EncodeChunk).
    Result<void> EncryptRawInPlace(SecureBytes& buffer) const;

    // Format 2's encrypted env file content for plaintext, which is only read.
    Result<std::string> EncryptFormat2(std::span<const unsigned char> plaintext) const;
    // The same without a copy, up to the base64 step: buffer holds kFormat2NonceSize bytes
    // of headroom followed by the plaintext, and on success the nonce, the ciphertext and
    // the tag (appended: a capacity of kFormat2TagSize more avoids a reallocation), for a
    // caller that writes the prefix and encodes the rest while it writes. A buffer shorter
    // than the headroom fails ("buffer shorter than the nonce headroom"); after another
    // failure the buffer holds bytes of no use.
    Result<void> EncryptFormat2RawInPlace(SecureBytes& buffer) const;

    // The reading side: the encrypted env file content back to the plaintext, in either
    // format (told apart by format 2's prefix). A format 2 text whose tag fails gives no
    // byte of it: "the file was changed or cut short after it was written, or the key is
    // wrong: nothing read".
    Result<SecureBytes> DecryptAES(std::string_view content) const;

    // Format 2 without a copy, from the decoded content: buffer holds the nonce, the
    // ciphertext and the tag, and on success the text after the nonce (the tag cut off);
    // false where the tag fails (the buffer's text then wiped). Shorter than the nonce
    // and tag: "encrypted text shorter than its nonce and tag". decrypted, where given, is
    // told how many bytes of the text are decrypted so far (a step at a time on Linux):
    // bytes not yet verified, which a reader may only look at, holding what it finds until
    // the call returns true.
    Result<bool> DecryptFormat2InPlace(SecureBytes& buffer,
                                       const std::function<void(std::size_t)>& decrypted = {}) const;
    // The same for a large text in parts at once (jobs), checked against the printable rule
    // by the jobs as the format 1 form with jobs is (firstNotPrintable, where the tag holds).
    Result<bool> DecryptFormat2InPlace(SecureBytes& buffer, const Jobs& jobs, std::size_t& firstNotPrintable) const;

    // The same without a copy, from the decoded content: buffer holds the IV and the
    // ciphertext, and on success the plaintext after the IV (the first kIvSize bytes
    // are left as they were). A buffer shorter than the IV fails ("encrypted text
    // shorter than its IV").
    Result<void> DecryptRawInPlace(SecureBytes& buffer) const;
    // The same a step at a time (kDecryptionStep bytes), telling decrypted after each step
    // how many bytes of the text (after the IV) are plaintext so far: for a reader of the
    // text that follows its decryption on another thread.
    Result<void> DecryptRawInPlace(SecureBytes& buffer, const std::function<void(std::size_t)>& decrypted) const;
    // The same for a large text in parts of whole blocks that jobs runs at once (a part's
    // feedback is the last ciphertext block before it), each part checked against the
    // printable rule by the job that decrypted it: firstNotPrintable receives the offset
    // of the text's first byte that breaks it (text::FirstNotPrintable's), or its size.
    // The bytes are those of the call above.
    Result<void> DecryptRawInPlace(SecureBytes& buffer, const Jobs& jobs, std::size_t& firstNotPrintable) const;

    // The fingerprint of a value: the first 12 lower-case hexadecimal digits of
    // HMAC-SHA-256(K_fp, value), where K_fp = HMAC-SHA-256(the AES key, the ASCII bytes
    // "env-encryptor fingerprint v1"). Equal values under one key have equal fingerprints;
    // without the key a fingerprint tells nothing else of its value. For many values,
    // Fingerprints() derives K_fp once.
    Result<std::string> Fingerprint(std::span<const unsigned char> value) const;
    Result<class Fingerprints> Fingerprints() const;

private:
    friend struct CipherAccess;  // the package's own: makes a cipher, compares two keys
    Cipher(std::unique_ptr<AesBlock> block, SecureBytes key) noexcept;

    std::unique_ptr<AesBlock> block;
    SecureBytes key;  // the AES key, from which the fingerprints' key is derived when asked for
};

// The fingerprints of values under one cipher's key (Cipher::Fingerprint).
class Fingerprints {
public:
    Result<std::string> Of(std::span<const unsigned char> value) const;

private:
    friend class Cipher;
    explicit Fingerprints(SecureBytes key) noexcept : key_(std::move(key)) {}
    SecureBytes key_;  // K_fp
};

// A cipher keyed from the key-material settings of the process environment (in either
// form, kKeySettings).
Result<Cipher> NewCipher();

// A cipher keyed from the settings named by settings, in either form; the messages name
// those settings, and a value read from a file that breaks its setting's rules fails with
// the setting's message and " (read from PATH)". A file that cannot be read: "NAME_FILE:
// open PATH: TEXT" (or "read").
Result<Cipher> NewCipherFromSettings(KeySettings settings);

// A cipher keyed from the two setting values as given (blanks and one pair of
// double quotes around each are ignored); NewCipher reads them from the settings.
Result<Cipher> NewCipherWithKeyMaterial(std::string_view material, std::string_view mask);

// A cipher keyed from the settings named by names as found (KeySettingsFound), each in
// any of its forms; commands run through run (none: a setting given only as a command
// fails). No command runs unless both settings are given.
Result<Cipher> NewCipherFromFound(const KeySettingsFound& found, KeySettings names, const KeyCommandRunner* run);

// Whether a decrypted env text is text: valid UTF-8 without a control character other
// than TAB, CR and LF. The format has no tag, so a wrong key gives random bytes, which
// fail within their first few: "decrypted text is not printable at byte N: ...", or for
// a text saved as UTF-16 "decrypted text is UTF-16: ...". No message shows the bytes.
Result<void> CheckDecryptedText(std::string_view plain);

}  // namespace utils
