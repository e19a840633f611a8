// Base64 over bytes. Encoding runs from the end of the buffer towards its start so
// that it can work in place: output group i (at 4i) never reaches an unread input
// group (below 3i).
#include "common/core/utils/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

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

// The last, partial group with its padding.
inline void encodeTail(const unsigned char* in, std::size_t rem, unsigned char* o) {
    if (rem == 0) return;
    unsigned b0 = in[0];
    unsigned b1 = rem == 2 ? in[1] : 0;
    o[0] = kAlphabet[b0 >> 2];
    o[1] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    o[2] = rem == 2 ? kAlphabet[(b1 & 15) << 2] : '=';
    o[3] = '=';
}

inline std::uint32_t group(const unsigned char* in) {
    return (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
}

#if defined(__x86_64__)
// Twelve bytes to sixteen characters per step with SSSE3 byte shuffles: spread each
// group of three bytes over four lanes, cut out the 6-bit indices with two
// multiplications, and turn indices into characters by adding the offset of their
// range (A-Z, a-z, 0-9, +, /). Reads 16 bytes a step, so it stops 4 bytes early.
__attribute__((target("ssse3"))) std::size_t encodeSsse3(const unsigned char* in, std::size_t n, unsigned char* out) {
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    std::size_t done = 0;
    for (; done + 16 <= n; done += 12, out += 16) {
        __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done)), spread);
        __m128i hi = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
        __m128i lo = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
        __m128i idx = _mm_or_si128(hi, lo);
        // Range number, the offset's place: 13 for A-Z, 0 for a-z, 1-10 for digits, 11 for +, 12 for /.
        __m128i range = _mm_subs_epu8(idx, _mm_set1_epi8(51));
        range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), idx), _mm_set1_epi8(13)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi8(_mm_shuffle_epi8(offsets, range), idx));
    }
    return done;
}

// Sixteen characters to twelve bytes per step, in place: each character's range is told
// by its high nibble (a table of lower and upper bounds and of the offset that turns the
// range into 6-bit values, "/" on its own), then two multiply-adds join the 6-bit values
// and a shuffle packs the bytes. The sixteen bytes stored at 12 per step never reach a
// character still to be read. Stops before the first step that holds a character that
// is not in the alphabet (the byte-wise decoder then says where) and at limit.
// Reads from in, writes 12 bytes for each 16 read (16 stored) at out, which is at or
// before in: each block is read before its bytes are written.
__attribute__((target("ssse3"))) std::size_t decodeSsse3(const unsigned char* in, unsigned char* out,
                                                         std::size_t limit) {
    const __m128i lower = _mm_setr_epi8(1, 1, 0x2b, 0x30, 0x41, 0x50, 0x61, 0x70, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m128i upper = _mm_setr_epi8(0, 0, 0x2b, 0x39, 0x4f, 0x5a, 0x6f, 0x7a, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i shift = _mm_setr_epi8(0, 0, 0x3e - 0x2b, 0x34 - 0x30, 0x00 - 0x41, 0x0f - 0x50, 0x1a - 0x61,
                                        0x29 - 0x70, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::size_t done = 0;
    for (; done + 16 <= limit; done += 16, out += 12) {
        const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        const __m128i nibble = _mm_and_si128(_mm_srli_epi32(chars, 4), _mm_set1_epi8(0x0f));
        const __m128i slash = _mm_cmpeq_epi8(chars, _mm_set1_epi8(0x2f));
        const __m128i outside =
            _mm_andnot_si128(slash, _mm_or_si128(_mm_cmplt_epi8(chars, _mm_shuffle_epi8(lower, nibble)),
                                                 _mm_cmpgt_epi8(chars, _mm_shuffle_epi8(upper, nibble))));
        if (_mm_movemask_epi8(outside) != 0) break;
        __m128i values =
            _mm_add_epi8(_mm_add_epi8(chars, _mm_shuffle_epi8(shift, nibble)), _mm_and_si128(slash, _mm_set1_epi8(-3)));
        values = _mm_madd_epi16(_mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140)), _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(values, pack));
    }
    return done;
}

// Asked of the processor itself (CPUID leaf 1, ECX bit 9) when first needed, rather than
// through the compiler's feature table, which would be filled at every start.
bool hasSsse3() {
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSSE3) != 0;
    }();
    return has;
}
#endif

}  // namespace

void Base64EncodeChunk(const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    std::size_t done = 0;
#if defined(__x86_64__)
    if (hasSsse3()) done = encodeSsse3(in, n, out);
#endif
    std::size_t full = n / 3;
    for (std::size_t i = done / 3; i < full; ++i) encodeGroup(group(in + 3 * i), out + 4 * i);
    encodeTail(in + 3 * full, n % 3, out + 4 * full);
}

void Base64EncodeInPlace(unsigned char* buf, std::size_t n) noexcept {
    std::size_t full = n / 3;
    encodeTail(buf + 3 * full, n % 3, buf + 4 * full);
    std::size_t i = full;
    // Four groups at a time: all 12 input bytes are read before the 16 output bytes,
    // which start at or after them, are written.
    while (i >= 4) {
        i -= 4;
        const unsigned char* in = buf + 3 * i;
        std::uint32_t v[4];
        for (int k = 0; k < 4; ++k) v[k] = group(in + 3 * k);
        unsigned char* o = buf + 4 * i;
        for (int k = 0; k < 4; ++k) encodeGroup(v[k], o + 4 * k);
    }
    while (i-- > 0) encodeGroup(group(buf + 3 * i), buf + 4 * i);
}

std::string Base64Encode(std::string_view bytes) {
    std::string out(Base64EncodedLength(bytes.size()), '\0');
    out.replace(0, bytes.size(), bytes);
    Base64EncodeInPlace(reinterpret_cast<unsigned char*>(out.data()), bytes.size());
    return out;
}
namespace {

// The text at text, the bytes written from buf on (text is buf + skip, or a text apart).
std::optional<std::size_t> decodeTo(const unsigned char* text, unsigned char* buf, std::size_t n, Base64Error* error,
                                    bool vector) noexcept {
    auto fail = [&](std::size_t offset) -> std::optional<std::size_t> {
        if (error) error->offset = offset;
        return std::nullopt;
    };
    if (n % 4 != 0) return fail(n - n % 4);
    if (n == 0) return 0;
    const std::size_t groups = n / 4;
    // Group g is read whole before its three bytes are written at 3g, below skip + 4g: the
    // output never reaches text that is still to be read.
    std::size_t first = 0;
#if defined(__x86_64__)
    // (Its stores reach four bytes past what a step decodes: a text apart stops one group
    // earlier, so that they stay within its own bytes.)
    const std::size_t vectorGroups = text == buf ? groups - 1 : groups - std::min<std::size_t>(groups, 2);
    if (vector && hasSsse3()) first = decodeSsse3(text, buf, 4 * vectorGroups) / 4;
#else
    (void)vector;
#endif
    std::size_t out = 3 * first;
    for (std::size_t g = first; g + 1 < groups; ++g) {
        const unsigned char* in = text + 4 * g;
        const int v0 = kDecode[in[0]], v1 = kDecode[in[1]], v2 = kDecode[in[2]], v3 = kDecode[in[3]];
        if ((v0 | v1 | v2 | v3) < 0) {
            for (int k = 0; k < 4; ++k)
                if (kDecode[in[k]] < 0) return fail(4 * g + k);
        }
        const std::uint32_t bits =
            (std::uint32_t(v0) << 18) | (std::uint32_t(v1) << 12) | (std::uint32_t(v2) << 6) | std::uint32_t(v3);
        buf[out] = static_cast<unsigned char>(bits >> 16);
        buf[out + 1] = static_cast<unsigned char>(bits >> 8);
        buf[out + 2] = static_cast<unsigned char>(bits);
        out += 3;
    }
    // The last group, the only one that may hold padding: "xx==" or "xxx=", unused bits zero.
    const std::size_t g = 4 * (groups - 1);
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
        const unsigned char c = text[g + k];
        if (c == '=' && k >= 2) {
            if (k == 2 && text[g + 3] != '=') return fail(g + k);
            v[k] = 0;
            ++pad;
            continue;
        }
        if (pad > 0 || kDecode[c] < 0) return fail(g + k);
        v[k] = kDecode[c];
    }
    const std::uint32_t bits =
        (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    if (pad == 2 && (bits & 0xFFFF) != 0) return fail(g + 1);
    if (pad == 1 && (bits & 0xFF) != 0) return fail(g + 2);
    buf[out++] = static_cast<unsigned char>(bits >> 16);
    if (pad < 2) buf[out++] = static_cast<unsigned char>(bits >> 8);
    if (pad < 1) buf[out++] = static_cast<unsigned char>(bits);
    return out;
}

}  // namespace

std::optional<std::size_t> Base64DecodeInPlace(unsigned char* buf, std::size_t n, Base64Error* error) noexcept {
    return decodeTo(buf, buf, n, error, true);
}

std::optional<std::size_t> Base64DecodeInPlace(unsigned char* buf, std::size_t skip, std::size_t n,
                                               Base64Error* error) noexcept {
    return decodeTo(buf + skip, buf, n, error, true);
}

std::optional<std::size_t> Base64DecodeTo(const unsigned char* text, std::size_t n, unsigned char* out,
                                          Base64Error* error) noexcept {
    return decodeTo(text, out, n, error, true);
}

std::optional<std::size_t> Base64DecodeInPlaceScalar(unsigned char* buf, std::size_t n, Base64Error* error) noexcept {
    return decodeTo(buf, buf, n, error, false);
}

std::size_t Base64FirstForeign(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != '=' && kDecode[static_cast<unsigned char>(text[i])] < 0) return i;
    return text.size();
}

std::optional<SecureBytes> Base64Decode(std::string_view text, Base64Error* error) {
    SecureBytes out(text.begin(), text.end());
    auto n = Base64DecodeInPlace(out.data(), out.size(), error);
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

}  // namespace utils
