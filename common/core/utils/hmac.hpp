// HMAC-SHA-256 from the platform's crypto library. One implementation file per platform:
// hmac_nettle.cpp, hmac_cng.cpp.
#pragma once

#include <array>
#include <span>

#include "common/core/utils/error.hpp"

namespace utils {

inline constexpr std::size_t kHmacSize = 32;
using HmacDigest = std::array<unsigned char, kHmacSize>;

// HMAC-SHA-256 of data under key (in out, which the caller wipes when it is secret).
Result<void> HmacSha256(std::span<const unsigned char> key, std::span<const unsigned char> data, HmacDigest& out);

}  // namespace utils
