// UTF-8 and Unicode helpers over byte strings.
#include "common/text/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <iterator>

namespace text {
namespace {

// Decodes byte strings one character at a time and builds trimming, counting, printability checks
// and quoting on that step. DecodeRune reports a bad sequence as one invalid byte of width 1, so
// loops that advance by the width also get past malformed input. DecodeLastRune steps back to a
// likely start and hands it to the same decoder, so both ends follow one set of rules. Nothing is
// kept between calls; the trims return views into the caller's bytes.
struct Range {
    char32_t lo, hi;
};
constexpr Range kPrintable[] = {
#include "common/text/printable_table.inc"
};

bool isCont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Rune DecodeRune(std::string_view s) {
    const Rune invalid{0xFFFD, 1, false};
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return {c, 1, true};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t v;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1, v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2, v = c & 0x0F;
        // After E0 or F0 a smaller second byte would be an overlong form; after ED a larger one
        // would be a surrogate, and after F4 a value above U+10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3, v = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return invalid;
    }
    // A sequence cut off by the end of s is invalid; this also keeps the reads below in bounds.
    if (s.size() <= need) return invalid;
    if (b(1) < lo || b(1) > hi) return invalid;
    for (std::size_t i = 1; i <= need; ++i) {
        if (!isCont(b(i))) return invalid;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        v = (v << 6) | (b(i) & 0x3F);
    }
    return {v, need + 1, true};
}

Rune DecodeLastRune(std::string_view s) {
    std::size_t end = s.size();
    std::size_t start = end - 1;
    // A sequence has at most four bytes, so the search goes back no more than three from the last
    // one.
    std::size_t limit = end >= 4 ? end - 4 : 0;
    while (start > limit && isCont(static_cast<unsigned char>(s[start]))) --start;
    Rune r = DecodeRune(s.substr(start));
    // The decoded character must end exactly at the end of s. In E2 82 AC 80 the search reaches
    // E2, whose width 3 stops short of 4, so the stray 80 is the invalid last byte.
    if (start + r.width != end) return {0xFFFD, 1, false};
    return r;
}

namespace {

#if defined(__SSE2__)
// Whether the sixteen bytes at p are all printable ASCII, TAB, CR or LF: a byte below
// 0x20 or from 0x80 on (negative as a signed byte) that is none of the three, or DEL.
bool plainBlock(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i allowed =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
    // andnot inverts its first operand, which takes TAB, LF and CR out of the low bytes. DEL is
    // above 0x20 and needs its own test.
    const __m128i bad = _mm_or_si128(_mm_andnot_si128(allowed, low), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
    return _mm_movemask_epi8(bad) == 0;
}
#endif

}  // namespace

std::size_t FirstNotPrintable(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
#if defined(__SSE2__)
        // The size test keeps the load inside s. A block that fails is not yet an error: the steps
        // below find the exact offset or pass a valid multibyte character, then blocks are tried
        // again from there.
        if (s.size() - i >= 16 && plainBlock(s.data() + i)) {
            i += 16;
            continue;
        }
#endif
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return i;
            ++i;
            continue;
        }
        Rune r = DecodeRune(s.substr(i));
        if (!r.valid || (r.value >= 0x80 && r.value <= 0x9F)) return i;
        i += r.width;
    }
    return s.size();
}

PartScan ScanPart(std::string_view text, std::size_t from, std::size_t to) {
    PartScan p{from, to, from, to, false};
    // A character that starts before the part is the part before's to judge.
    while (p.start < to && p.start < from + 4 && (static_cast<unsigned char>(text[p.start]) & 0xC0) == 0x80) ++p.start;
    const std::string_view part = text.substr(p.start, to - p.start);
    const std::size_t bad = FirstNotPrintable(part);
    p.stop = p.start + bad;
    // Within the last three bytes it may be a character that the part's end cuts in two.
    p.found = bad < part.size() && (bad + 4 <= part.size() || to == text.size());
    return p;
}

std::size_t JoinScans(std::string_view text, const PartScan* parts, std::size_t count) {
    // The scan of the whole text enters each part at the character boundary where the one
    // before stopped; from there the part's own scan holds if the seam's bytes are whole
    // characters that end exactly at the part's start.
    std::size_t at = 0, end = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const PartScan& p = parts[k];
        if (p.found || p.from != end || at > p.start) return FirstNotPrintable(text);
        end = p.to;
        const std::string_view seam = text.substr(at, p.start - at);
        if (FirstNotPrintable(seam) != seam.size()) return FirstNotPrintable(text);
        at = p.stop;
    }
    return at == text.size() ? at : FirstNotPrintable(text);
}

bool EqualWithoutAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
}

bool IsTerminalSafe(std::string_view s) { return FirstNotPrintable(s) == s.size(); }

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool IsWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace detail {

std::string_view TrimLeadingWhiteSpace(std::string_view s) {
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        if (!r.valid || !IsWhiteSpace(r.value)) break;
        s.remove_prefix(r.width);
    }
    return s;
}

std::string_view TrimWhiteSpace(std::string_view s) {
    // The qualified name picks the inline wrapper with its ASCII shortcut, not the function above.
    s = text::TrimLeadingWhiteSpace(s);
    while (!s.empty()) {
        Rune r = DecodeLastRune(s);
        if (!r.valid || !IsWhiteSpace(r.value)) break;
        s.remove_suffix(r.width);
    }
    return s;
}

}  // namespace detail

std::size_t CharCount(std::string_view s) {
    std::size_t n = 0;
    while (!s.empty()) {
        s.remove_prefix(static_cast<unsigned char>(s[0]) < 0x80 ? 1 : DecodeRune(s).width);
        ++n;
    }
    return n;
}

bool IsPrint(char32_t c) {
    if (c < 0x80) return c >= 0x20 && c < 0x7F;
    // Finds the first range that starts after c, so only the one before it can hold c. This needs
    // the table sorted by lo without overlaps; hi is inclusive.
    auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                               [](char32_t v, const Range& r) { return v < r.lo; });
    return it != std::begin(kPrintable) && c <= std::prev(it)->hi;
}

std::string Quote(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    auto hex = [&](const char* prefix, char32_t v, int digits) {
        out += prefix;
        for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 15];
    };
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        if (!r.valid) {
            // Shows the raw byte, not the replacement value in r, so a genuine U+FFFD in the text
            // stays distinguishable.
            hex("\\x", static_cast<unsigned char>(s[0]), 2);
        } else if (r.value == '"' || r.value == '\\') {
            out += '\\';
            out += static_cast<char>(r.value);
        } else if (IsPrint(r.value)) {
            out.append(s.substr(0, r.width));
        } else {
            // BEL, BS, FF, LF, CR, TAB and VT (0x07 to 0x0D) have letters of their own.
            static constexpr char kLetters[] = "abtnvfr";
            if (r.value >= 0x07 && r.value <= 0x0D) {
                out += '\\';
                // The letters stand in code point order: LF is 0x0A, index 3, 'n'.
                out += kLetters[r.value - 0x07];
            } else if (r.value < 0x20 || r.value == 0x7F) {
                hex("\\x", r.value, 2);
            } else if (r.value < 0x10000) {
                hex("\\u", r.value, 4);
            } else {
                hex("\\U", r.value, 8);
            }
        }
        s.remove_prefix(r.width);
    }
    out += '"';
    return out;
}

}  // namespace text
