// The env cipher: key from the key-material settings, CFB-128 over AES-256, base64.
#include "common/core/utils/cipher.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "common/core/utils/aes.hpp"
#include "common/core/utils/base64.hpp"
#include "common/core/utils/cfb.hpp"
#include "common/core/utils/cipher_access.hpp"
#include "common/core/utils/gcm.hpp"
#include "common/core/utils/hmac.hpp"
#include "common/core/utils/os.hpp"
#include "common/core/utils/settings.hpp"
#include "common/text/text.hpp"

namespace utils {

namespace {

constexpr std::string_view kNoKey = "cipher has no key: it was moved from";
constexpr std::string_view kShortBuffer = "buffer shorter than the IV headroom";

std::string notConfigured(KeySettings names) {
    return std::string("key material not configured: set ") + names.material + " and " + names.mask;
}
// The text carries the setting's name and not its value, so key material stays out of error
// messages.
std::string badMaterial(KeySettings names) {
    return std::string("invalid key material: ") + names.material + " must hold 64 hexadecimal digits";
}
std::string badMask(KeySettings names) {
    return std::string("invalid key material: ") + names.mask + " must hold one byte as two hexadecimal digits";
}

// Covers every byte value, with -1 for what is no hexadecimal digit, so a test for a negative
// result is the whole validity check.
constexpr std::array<signed char, 256> kHex = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<signed char>(c - 'A' + 10);
    return t;
}();

// The cast keeps the index within 0 to 255 where char is signed and a byte above 127 would be
// negative.
int hexValue(char c) { return kHex[static_cast<unsigned char>(c)]; }

// The key: each byte of the hexadecimal material XOR the mask. The material has been
// checked to be 64 hexadecimal digits.
SecureBytes getSecretKey(std::string_view material, unsigned char mask) {
    SecureBytes key(material.size() / 2);
    for (std::size_t i = 0; i < key.size(); ++i) {
        int hi = hexValue(material[2 * i]), lo = hexValue(material[2 * i + 1]);
        // Digits "a7" under mask 0x0f: (10 << 4) | 7 is 0xa7, and XOR 0x0f makes it 0xa8. The same
        // mask byte applies to each key byte.
        key[i] = static_cast<unsigned char>(((hi << 4) | lo) ^ mask);
    }
    return key;
}

}  // namespace

// CFB adds no padding, so only the IV and base64 lengthen the text: 5 bytes with a 16-byte IV are
// 21, which encode to 28 characters.
std::size_t EncryptedLength(std::size_t n) { return Base64EncodedLength(kIvSize + n); }

std::size_t Format2Length(std::size_t n) { return kFormat2Prefix.size() + Base64EncodedLength(kFormat2Overhead + n); }

Cipher::Cipher(std::unique_ptr<AesBlock> b, SecureBytes k) noexcept : block(std::move(b)), key(std::move(k)) {}
// Moving leaves block null in the source, which is what the kNoKey checks look for.
Cipher::Cipher(Cipher&&) noexcept = default;
Cipher& Cipher::operator=(Cipher&&) noexcept = default;
Cipher::~Cipher() = default;

namespace {

// Which of the two values breaks its rules, if one does.
enum class Fault { None, NotConfigured, Material, Mask };

// The key of two setting values, or the first fault.
Fault keyOf(std::string_view materialSetting, std::string_view maskSetting, SecureBytes& key) {
    std::string_view material = SettingValue(materialSetting);
    std::string_view mask = SettingValue(maskSetting);
    // Comes before the format checks: if one value is empty, the fault is NotConfigured even when
    // the other is malformed.
    if (material.empty() || mask.empty()) return Fault::NotConfigured;
    if (material.size() != 2 * kKeySize) return Fault::Material;
    for (char c : material)
        if (hexValue(c) < 0) return Fault::Material;
    // Accepts "0x5A" as well as "5A". A bare "0x" has only two characters, keeps its prefix and
    // fails the digit check below.
    if (mask.size() == 4 && mask[0] == '0' && (mask[1] == 'x' || mask[1] == 'X')) mask.remove_prefix(2);
    if (mask.size() != 2 || hexValue(mask[0]) < 0 || hexValue(mask[1]) < 0) return Fault::Mask;
    const unsigned char maskByte = static_cast<unsigned char>((hexValue(mask[0]) << 4) | hexValue(mask[1]));
    // Reached only when both values have passed, so key is left as it was on a fault.
    key = getSecretKey(material, maskByte);
    return Fault::None;
}

}  // namespace

Result<Cipher> CipherAccess::Make(std::string_view material, std::string_view mask, KeySettings names,
                                  const std::string& materialFrom, const std::string& maskFrom) {
    SecureBytes key;
    switch (keyOf(material, mask, key)) {
        case Fault::NotConfigured:
            return Fail(notConfigured(names));
        case Fault::Material:
            return Fail(badMaterial(names) + materialFrom);
        case Fault::Mask:
            return Fail(badMask(names) + maskFrom);
        case Fault::None:
            break;
    }
    auto block = AesBlock::Create(key);
    if (!block) return std::unexpected(block.error());
    return Cipher(std::move(*block), std::move(key));
}

bool CipherAccess::SameKey(const Cipher& a, const Cipher& b) { return a.key == b.key; }

Result<Cipher> NewCipherWithKeyMaterial(std::string_view materialSetting, std::string_view maskSetting) {
    return CipherAccess::Make(materialSetting, maskSetting, kKeySettings, {}, {});
}

Result<Cipher> NewCipherFromSettings(KeySettings names) {
    return NewCipherFromFound(KeySettingsFound::InEnvironment(), names, nullptr);
}

Result<Cipher> NewCipherFromFound(const KeySettingsFound& found, KeySettings names, const KeyCommandRunner* run) {
    // Both given before either is read: no command runs for a key that cannot be made.
    auto materialFound = found.Find(names.material);
    if (!materialFound) return std::unexpected(materialFound.error());
    auto maskFound = found.Find(names.mask);
    if (!maskFound) return std::unexpected(maskFound.error());
    if (!materialFound->given || !maskFound->given) return Fail(notConfigured(names));
    // Values given as they stand are used where they were found; the other forms are read.
    const auto material = materialFound->direct, mask = maskFound->direct;
    if (material && mask) return CipherAccess::Make(*material, *mask, names, {}, {});
    auto readMaterial = material ? Result<KeySettingValue>() : found.Read(names.material, run);
    if (!readMaterial) return std::unexpected(readMaterial.error());
    auto readMask = mask ? Result<KeySettingValue>() : found.Read(names.mask, run);
    if (!readMask) return std::unexpected(readMask.error());
    return CipherAccess::Make(material ? *material : AsText(*readMaterial->value),
                              mask ? *mask : AsText(*readMask->value), names, readMaterial->From(), readMask->From());
}

Result<Cipher> NewCipher() { return NewCipherFromSettings(kKeySettings); }

// On entry the buffer holds kIvSize bytes of headroom, whose content is overwritten, and then the
// plaintext. Headroom alone is valid and stands for an empty text.
Result<void> Cipher::EncryptRawInPlace(SecureBytes& buffer) const {
    if (!block) return Fail(std::string(kNoKey));
    // Without this the subtraction below would wrap round to a huge length.
    if (buffer.size() < kIvSize) return Fail(std::string(kShortBuffer));
    unsigned char iv[kIvSize];
    // Each call draws a new IV, since two texts under the same key and IV would show the XOR of
    // their first blocks. A failure here leaves the buffer untouched.
    if (auto r = FillRandom(iv); !r) return r;
    std::memcpy(buffer.data(), iv, kIvSize);
    CfbEncrypt(*block, iv, buffer.data() + kIvSize, buffer.size() - kIvSize);
    return {};
}

Result<void> Cipher::EncryptAESInPlace(SecureBytes& buffer) const {
    if (auto r = EncryptRawInPlace(buffer); !r) return r;
    // Taken before the resize, because the encoder needs the number of input bytes and not the
    // room: 21 bytes are encoded within 28.
    const std::size_t raw = buffer.size();
    buffer.resize(Base64EncodedLength(raw));
    Base64EncodeInPlace(buffer.data(), raw);
    return {};
}

Result<std::string> Cipher::EncryptAES(std::span<const unsigned char> plaintext) const {
    SecureBytes buffer;
    // Room for the final base64 text from the start, so that neither the insert nor the later
    // resize has to move the plaintext.
    buffer.reserve(EncryptedLength(plaintext.size()));
    buffer.resize(kIvSize);
    buffer.insert(buffer.end(), plaintext.begin(), plaintext.end());
    if (auto r = EncryptAESInPlace(buffer); !r) return std::unexpected(r.error());
    return std::string(AsText(buffer));
}

// The IV stays at the front of the buffer and the plaintext follows it; the caller skips or
// removes it. Success means only that there was a key and a full IV: a wrong key gives wrong bytes
// and no error.
Result<void> Cipher::DecryptRawInPlace(SecureBytes& buffer) const {
    if (!block) return Fail(std::string(kNoKey));
    if (buffer.size() < kIvSize) return Fail("encrypted text shorter than its IV");
    unsigned char iv[kIvSize];
    std::memcpy(iv, buffer.data(), kIvSize);
    CfbDecrypt(*block, iv, buffer.data() + kIvSize, buffer.size() - kIvSize);
    return {};
}

Result<void> Cipher::DecryptRawInPlace(SecureBytes& buffer, const std::function<void(std::size_t)>& decrypted) const {
    if (!decrypted) return DecryptRawInPlace(buffer);
    if (!block) return Fail(std::string(kNoKey));
    if (buffer.size() < kIvSize) return Fail("encrypted text shorter than its IV");
    // Each step's feedback is the last ciphertext block before it, kept before the step
    // before it overwrites it.
    unsigned char iv[kIvSize];
    std::memcpy(iv, buffer.data(), kIvSize);
    unsigned char* const text = buffer.data() + kIvSize;
    const std::size_t size = buffer.size() - kIvSize;
    for (std::size_t done = 0; done < size;) {
        // The steps join into one CFB stream only if kDecryptionStep is a multiple of the 16-byte
        // block, as each CfbDecrypt call starts at a block boundary. Only the last step may be
        // shorter, and it needs no feedback for a successor.
        const std::size_t step = std::min(kDecryptionStep, size - done);
        unsigned char next[kIvSize];
        if (step == kDecryptionStep) std::memcpy(next, text + done + step - kIvSize, kIvSize);
        CfbDecrypt(*block, iv, text + done, step);
        done += step;
        if (step == kDecryptionStep) std::memcpy(iv, next, kIvSize);
        // Counts plaintext bytes after the IV, all of them final by now. An empty text makes no
        // call.
        decrypted(done);
    }
    return {};
}

Result<void> Cipher::DecryptRawInPlace(SecureBytes& buffer, const Jobs& jobs, std::size_t& firstNotPrintable) const {
    if (!block) return Fail(std::string(kNoKey));
    if (buffer.size() < kIvSize) return Fail("encrypted text shorter than its IV");
    unsigned char* const text = buffer.data() + kIvSize;
    const std::size_t size = buffer.size() - kIvSize;
    const auto [per, parts] = PartsOf(size, jobs);
    // Each part's feedback, kept before the part before it is decrypted over it.
    std::vector<std::array<unsigned char, kIvSize>> feedback(parts);
    // Each part decrypted and checked a piece at a time, the piece checked while it is in
    // the cache (each piece's scan one of those joined).
    constexpr std::size_t kPiece = std::size_t{64} << 10;
    const std::size_t piecesPer = (per + kPiece - 1) / kPiece;
    std::vector<text::PartScan> scans(parts * piecesPer);
    for (std::size_t k = 0; k < parts; ++k)
        std::memcpy(feedback[k].data(), k == 0 ? buffer.data() : text + k * per - kIvSize, kIvSize);
    const std::string_view plain(reinterpret_cast<const char*>(text), size);
    const std::function<void(std::size_t)> part = [&](std::size_t k) {
        const std::size_t from = std::min(size, k * per), to = std::min(size, from + per);
        unsigned char* fb = feedback[k].data();
        std::size_t p = k * piecesPer;
        for (std::size_t at = from; at < to; at += kPiece, ++p) {
            const std::size_t n = std::min(kPiece, to - at);
            unsigned char next[kIvSize];
            if (n == kPiece) std::memcpy(next, text + at + n - kIvSize, kIvSize);
            CfbDecrypt(*block, fb, text + at, n);
            if (n == kPiece) std::memcpy(fb, next, kIvSize);
            scans[p] = text::ScanPart(plain, at, at + n);
        }
        // (A part's pieces that its end leaves out are empty.)
        for (; p < (k + 1) * piecesPer; ++p) scans[p] = text::ScanPart(plain, to, to);
    };
    RunAll(jobs, parts, part);
    firstNotPrintable = text::JoinScans(plain, scans.data(), scans.size());
    return {};
}

Result<Fingerprints> Cipher::Fingerprints() const {
    if (!block) return Fail(std::string(kNoKey));
    // The key of the fingerprints, derived from the AES key under a label of its own.
    HmacDigest derived;
    // The label is the message and the AES key the HMAC key, so the same cipher key gives the same
    // fingerprint key each time.
    if (auto r = HmacSha256(key, AsBytes(kFingerprintLabel), derived); !r) return std::unexpected(r.error());
    SecureBytes fingerprintKey(derived.begin(), derived.end());
    // The digest is a plain array that does not clear itself, so it is wiped once its copy exists.
    Wipe(derived.data(), derived.size());
    // Qualified because inside Cipher the bare name means this method and not the class.
    return utils::Fingerprints(std::move(fingerprintKey));
}

Result<std::string> Cipher::Fingerprint(std::span<const unsigned char> value) const {
    // Derives the fingerprint key anew on each call; for many values, take Fingerprints() once and
    // call Of on it.
    auto fingerprints = Fingerprints();
    if (!fingerprints) return std::unexpected(fingerprints.error());
    return fingerprints->Of(value);
}

Result<std::string> Fingerprints::Of(std::span<const unsigned char> value) const {
    HmacDigest mac;
    if (auto r = HmacSha256(key_, value, mac); !r) return std::unexpected(r.error());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Keeps only the front of the digest, two digits to a byte: 0xa7 becomes "a7".
    // kFingerprintDigits must be even and at most twice the digest's size.
    for (std::size_t i = 0; i < kFingerprintDigits / 2; ++i) {
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 15];
    }
    return out;
}

static_assert(kFormat2NonceSize == kGcmNonceSize && kFormat2TagSize == kGcmTagSize &&
              kFormat2Overhead == kGcmNonceSize + kGcmTagSize);

namespace {

constexpr std::string_view kTagFailed =
    "the file was changed or cut short after it was written, or the key is wrong: nothing read";

// K_gcm of an AES key (in out, which the caller wipes).
Result<void> gcmKeyOf(const SecureBytes& key, HmacDigest& out) { return HmacSha256(key, AsBytes(kGcmLabel), out); }

}  // namespace

Result<void> Cipher::EncryptFormat2RawInPlace(SecureBytes& buffer) const {
    if (!block) return Fail(std::string(kNoKey));
    if (buffer.size() < kGcmNonceSize) return Fail("buffer shorter than the nonce headroom");
    const std::size_t n = buffer.size() - kGcmNonceSize;
    std::array<unsigned char, kGcmTagSize> tag{};
    if (auto r = FillRandom(std::span(buffer).first(kGcmNonceSize)); !r) return std::unexpected(r.error());
    HmacDigest gcmKey{};
    auto keyed = gcmKeyOf(key, gcmKey);
    auto sealed = keyed ? GcmEncrypt(gcmKey, std::span(buffer).first<kGcmNonceSize>(), AsBytes(kFormat2Prefix),
                                     std::span(buffer).subspan(kGcmNonceSize, n), tag)
                        : keyed;
    Wipe(gcmKey.data(), gcmKey.size());
    if (!sealed) return std::unexpected(sealed.error());
    buffer.insert(buffer.end(), tag.begin(), tag.end());
    return {};
}

Result<std::string> Cipher::EncryptFormat2(std::span<const unsigned char> plaintext) const {
    SecureBytes raw(kGcmNonceSize);
    raw.reserve(kFormat2Overhead + plaintext.size());
    raw.insert(raw.end(), plaintext.begin(), plaintext.end());
    if (auto r = EncryptFormat2RawInPlace(raw); !r) return std::unexpected(r.error());
    return std::string(kFormat2Prefix) + Base64Encode(AsText(raw));
}

namespace {

// Format 2's text opened in buffer (the nonce, the ciphertext, the tag) by open, given K_gcm
// of key, the nonce, the additional data, the text and the tag; the text wiped where it
// fails, the tag cut off where it holds.
template <class Open>
Result<bool> openFormat2(const SecureBytes& key, SecureBytes& buffer, Open open) {
    if (buffer.size() < kFormat2Overhead) return Fail("encrypted text shorter than its nonce and tag");
    HmacDigest gcmKey{};
    auto keyed = gcmKeyOf(key, gcmKey);
    const std::size_t n = buffer.size() - kFormat2Overhead;
    std::array<unsigned char, kGcmTagSize> tag{};
    std::copy(buffer.end() - kGcmTagSize, buffer.end(), tag.begin());
    auto opened = keyed ? open(std::span<const unsigned char, kGcmKeySize>(gcmKey),
                               std::span<const unsigned char, kGcmNonceSize>(buffer.data(), kGcmNonceSize),
                               AsBytes(kFormat2Prefix), std::span(buffer).subspan(kGcmNonceSize, n),
                               std::span<const unsigned char, kGcmTagSize>(tag))
                        : Result<bool>(std::unexpected(keyed.error()));
    Wipe(gcmKey.data(), gcmKey.size());
    if (!opened || !*opened) Wipe(buffer.data() + kGcmNonceSize, n);
    if (!opened) return std::unexpected(opened.error());
    buffer.resize(kGcmNonceSize + n);
    return *opened;
}

}  // namespace

Result<bool> Cipher::DecryptFormat2InPlace(SecureBytes& buffer,
                                           const std::function<void(std::size_t)>& decrypted) const {
    if (!block) return Fail(std::string(kNoKey));
    return openFormat2(key, buffer, [&](auto gcmKey, auto nonce, auto ad, auto text, auto tag) {
        return GcmDecrypt(gcmKey, nonce, ad, text, tag, decrypted);
    });
}

Result<bool> Cipher::DecryptFormat2InPlace(SecureBytes& buffer, const Jobs& jobs,
                                           std::size_t& firstNotPrintable) const {
    if (!block) return Fail(std::string(kNoKey));
    return openFormat2(key, buffer, [&](auto gcmKey, auto nonce, auto ad, auto text, auto tag) {
        return GcmDecryptInParts(gcmKey, nonce, ad, text, tag, jobs, firstNotPrintable);
    });
}

Result<SecureBytes> Cipher::DecryptAES(std::string_view content) const {
    if (!block) return Fail(std::string(kNoKey));
    if (content.starts_with(kFormat2Prefix)) {
        Base64Error where{};
        auto raw = Base64Decode(content.substr(kFormat2Prefix.size()), &where);
        if (!raw) return Fail("invalid base64 text at offset " + std::to_string(kFormat2Prefix.size() + where.offset));
        auto opened = DecryptFormat2InPlace(*raw);
        if (!opened) return std::unexpected(opened.error());
        if (!*opened) return Fail(std::string(kTagFailed));
        raw->erase(raw->begin(), raw->begin() + kGcmNonceSize);
        return std::move(*raw);
    }
    Base64Error where{};
    auto raw = Base64Decode(content, &where);
    if (!raw) return Fail("invalid base64 text at offset " + std::to_string(where.offset));
    if (auto r = DecryptRawInPlace(*raw); !r) return std::unexpected(r.error());
    raw->erase(raw->begin(), raw->begin() + kIvSize);
    return std::move(*raw);
}

}  // namespace utils
