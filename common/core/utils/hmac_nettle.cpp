// HMAC-SHA-256 through Nettle.
#include <nettle/hmac.h>

#include "common/core/utils/hmac.hpp"
#include "common/core/utils/secure_bytes.hpp"

namespace utils {

Result<void> HmacSha256(std::span<const unsigned char> key, std::span<const unsigned char> data, HmacDigest& out) {
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, key.size(), key.data());
    hmac_sha256_update(&ctx, data.size(), data.data());
    hmac_sha256_digest(&ctx, out.size(), out.data());
    Wipe(&ctx, sizeof ctx);  // it holds the key's padded forms
    return {};
}

}  // namespace utils
