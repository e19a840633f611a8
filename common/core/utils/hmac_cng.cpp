// HMAC-SHA-256 through CNG's hash provider in HMAC mode.
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include "common/core/utils/error_text.hpp"
#include "common/core/utils/hmac.hpp"

namespace utils {

Result<void> HmacSha256(std::span<const unsigned char> key, std::span<const unsigned char> data, HmacDigest& out) {
    struct Handles {
        BCRYPT_ALG_HANDLE alg = nullptr;
        BCRYPT_HASH_HANDLE hash = nullptr;
        ~Handles() {
            if (hash) BCryptDestroyHash(hash);
            if (alg) BCryptCloseAlgorithmProvider(alg, 0);
        }
    } h;
    NTSTATUS s = BCryptOpenAlgorithmProvider(&h.alg, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (!BCRYPT_SUCCESS(s)) return Fail(StatusText("HMAC provider", s));
    // The hash object is kept by the provider (no object buffer of ours to wipe).
    s = BCryptCreateHash(h.alg, &h.hash, nullptr, 0, const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0);
    if (!BCRYPT_SUCCESS(s)) return Fail(StatusText("HMAC key", s));
    s = BCryptHashData(h.hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()), 0);
    if (!BCRYPT_SUCCESS(s)) return Fail(StatusText("HMAC data", s));
    s = BCryptFinishHash(h.hash, out.data(), static_cast<ULONG>(out.size()), 0);
    if (!BCRYPT_SUCCESS(s)) return Fail(StatusText("HMAC digest", s));
    return {};
}

}  // namespace utils
