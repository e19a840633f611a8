// AES-256-GCM on Windows: CNG's GCM chaining mode, one call over the whole text, which
// checks the tag itself (chained calls fail under wine).
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "common/core/utils/error_text.hpp"
#include "common/core/utils/gcm.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/text/text.hpp"

namespace utils {
namespace {

constexpr NTSTATUS kTagMismatch = static_cast<NTSTATUS>(0xC000A002L);  // STATUS_AUTH_TAG_MISMATCH

// A GCM key for one text, and the mode information of the call.
struct State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    SecureBytes keyObject;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info{};
    ~State() {
        if (key) BCryptDestroyKey(key);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
    Result<void> open(std::span<const unsigned char, kGcmKeySize> k,
                      std::span<const unsigned char, kGcmNonceSize> nonce, std::span<const unsigned char> ad,
                      unsigned char* tag) {
        NTSTATUS s = BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0);
        if (!BCRYPT_SUCCESS(s)) return Fail(StatusText("AES provider", s));
        s = BCryptSetProperty(alg, BCRYPT_CHAINING_MODE,
                              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                              sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
        if (!BCRYPT_SUCCESS(s)) return Fail(StatusText("AES-GCM mode", s));
        DWORD objectSize = 0, got = 0;
        s = BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize), sizeof objectSize, &got,
                              0);
        if (!BCRYPT_SUCCESS(s)) return Fail(StatusText("AES object size", s));
        keyObject.resize(objectSize);
        s = BCryptGenerateSymmetricKey(alg, &key, keyObject.data(), objectSize, const_cast<PUCHAR>(k.data()),
                                       static_cast<ULONG>(k.size()), 0);
        if (!BCRYPT_SUCCESS(s)) return Fail(StatusText("AES key", s));
        BCRYPT_INIT_AUTH_MODE_INFO(info);
        info.pbNonce = const_cast<PUCHAR>(nonce.data());
        info.cbNonce = static_cast<ULONG>(nonce.size());
        info.pbAuthData = const_cast<PUCHAR>(ad.data());
        info.cbAuthData = static_cast<ULONG>(ad.size());
        info.pbTag = tag;
        info.cbTag = kGcmTagSize;
        return {};
    }
};

}  // namespace

Result<void> GcmEncrypt(std::span<const unsigned char, kGcmKeySize> key,
                        std::span<const unsigned char, kGcmNonceSize> nonce, std::span<const unsigned char> ad,
                        std::span<unsigned char> text, std::span<unsigned char, kGcmTagSize> tag) {
    if (text.size() > std::numeric_limits<ULONG>::max()) return Fail("text too large for one AES-GCM call");
    State st;
    if (auto r = st.open(key, nonce, ad, tag.data()); !r) return r;
    ULONG got = 0;
    const NTSTATUS s = BCryptEncrypt(st.key, text.data(), static_cast<ULONG>(text.size()), &st.info, nullptr, 0,
                                     text.data(), static_cast<ULONG>(text.size()), &got, 0);
    if (!BCRYPT_SUCCESS(s)) return Fail(StatusText("AES-GCM encryption", s));
    return {};
}

Result<bool> GcmDecrypt(std::span<const unsigned char, kGcmKeySize> key,
                        std::span<const unsigned char, kGcmNonceSize> nonce, std::span<const unsigned char> ad,
                        std::span<unsigned char> text, std::span<const unsigned char, kGcmTagSize> tag,
                        const std::function<void(std::size_t)>& decrypted) {
    if (text.size() > std::numeric_limits<ULONG>::max()) return Fail("text too large for one AES-GCM call");
    if (text.empty()) {
        // (Wine's decryption of no bytes checks no tag: the empty text's tag is made and
        // compared here, in constant time.)
        unsigned char made[kGcmTagSize];
        if (auto r = GcmEncrypt(key, nonce, ad, text, made); !r) return std::unexpected(r.error());
        unsigned char differ = 0;
        for (std::size_t i = 0; i < kGcmTagSize; ++i) differ |= static_cast<unsigned char>(made[i] ^ tag[i]);
        return differ == 0;
    }
    State st;
    unsigned char expected[kGcmTagSize];
    std::copy(tag.begin(), tag.end(), expected);
    if (auto r = st.open(key, nonce, ad, expected); !r) return std::unexpected(r.error());
    ULONG got = 0;
    const NTSTATUS s = BCryptDecrypt(st.key, text.data(), static_cast<ULONG>(text.size()), &st.info, nullptr, 0,
                                     text.data(), static_cast<ULONG>(text.size()), &got, 0);
    if (s == kTagMismatch) return false;
    if (!BCRYPT_SUCCESS(s)) return Fail(StatusText("AES-GCM decryption", s));
    // One call, which checks the tag (chained calls fail under wine): told once, verified.
    if (decrypted) decrypted(text.size());
    return true;
}

// CNG computes the tag only with the decryption: one call over the whole text, then the
// printable rule over it.
Result<bool> GcmDecryptInParts(std::span<const unsigned char, kGcmKeySize> key,
                               std::span<const unsigned char, kGcmNonceSize> nonce, std::span<const unsigned char> ad,
                               std::span<unsigned char> text, std::span<const unsigned char, kGcmTagSize> tag,
                               const Jobs&, std::size_t& firstNotPrintable) {
    auto opened = GcmDecrypt(key, nonce, ad, text, tag);
    if (opened && *opened)
        firstNotPrintable = text::FirstNotPrintable({reinterpret_cast<const char*>(text.data()), text.size()});
    return opened;
}

}  // namespace utils
