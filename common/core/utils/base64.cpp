// Base64 over bytes. Encoding runs from the end of the buffer towards its start so
// that it can work in place: output group i (at 4i) never reaches an unread input
// group (below 3i).
#include "common/core/utils/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace utils {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> kDecode = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}();

// The two characters of every 12-bit value, in memory order.
struct Pair {
    char c[2];
};
constexpr std::array<Pair, 4096> kPairs = [] {
    std::array<Pair, 4096> t{};
    for (int v = 0; v < 4096; ++v) t[v] = {{kAlphabet[v >> 6], kAlphabet[v & 63]}};
    return t;
}();

inline void encodeGroup(std::uint32_t v, unsigned char* o) {
    std::memcpy(o, kPairs[v >> 12].c, 2);
    std::memcpy(o + 2, kPairs[v & 0xFFF].c, 2);
}

}  // namespace

void Base64EncodeInPlace(unsigned char* buf, std::size_t n) noexcept {
    std::size_t full = n / 3;
    std::size_t rem = n % 3;
    if (rem != 0) {
        unsigned b0 = buf[3 * full];
        unsigned b1 = rem == 2 ? buf[3 * full + 1] : 0;
        unsigned char* o = buf + 4 * full;
        o[0] = kAlphabet[b0 >> 2];
        o[1] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        o[2] = rem == 2 ? kAlphabet[(b1 & 15) << 2] : '=';
        o[3] = '=';
    }
    std::size_t i = full;
    // Four groups at a time: all 12 input bytes are read before the 16 output bytes,
    // which start at or after them, are written.
    while (i >= 4) {
        i -= 4;
        const unsigned char* in = buf + 3 * i;
        std::uint32_t v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = (std::uint32_t{in[3 * k]} << 16) | (std::uint32_t{in[3 * k + 1]} << 8) | in[3 * k + 2];
        unsigned char* o = buf + 4 * i;
        for (int k = 0; k < 4; ++k) encodeGroup(v[k], o + 4 * k);
    }
    while (i-- > 0) {
        const unsigned char* in = buf + 3 * i;
        encodeGroup((std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2], buf + 4 * i);
    }
}

std::string Base64Encode(std::string_view bytes) {
    std::string out(Base64EncodedLength(bytes.size()), '\0');
    out.replace(0, bytes.size(), bytes);
    Base64EncodeInPlace(reinterpret_cast<unsigned char*>(out.data()), bytes.size());
    return out;
}
std::optional<SecureBytes> Base64Decode(std::string_view text, Base64Error* error) {
    auto fail = [&](std::size_t offset) -> std::optional<SecureBytes> {
        if (error) error->offset = offset;
        return std::nullopt;
    };
    if (text.size() % 4 != 0) return fail(text.size() - text.size() % 4);
    SecureBytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t g = 0; g < text.size(); g += 4) {
        bool last = g + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[g + k]);
            if (c == '=' && last && k >= 2) {
                // Padding: only "xx==" or "xxx=".
                if (k == 2 && text[g + 3] != '=') return fail(g + k);
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0 || kDecode[c] < 0) return fail(g + k);
            v[k] = kDecode[c];
        }
        std::uint32_t bits = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                             std::uint32_t(v[3]);
        out.push_back(static_cast<unsigned char>(bits >> 16));
        if (pad == 2) {
            if ((bits & 0xFFFF) != 0) return fail(g + 1);
            continue;
        }
        out.push_back(static_cast<unsigned char>(bits >> 8));
        if (pad == 1) {
            if ((bits & 0xFF) != 0) return fail(g + 2);
            continue;
        }
        out.push_back(static_cast<unsigned char>(bits));
    }
    return out;
}

}  // namespace utils
