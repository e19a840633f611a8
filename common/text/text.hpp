// UTF-8 decoding, Unicode White_Space trimming, character counts and the quoting
// that parse messages use for a flag value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

struct Rune {
    char32_t value;  // U+FFFD when invalid
    std::size_t width;
    bool valid;
};

// The character at the start of s (s not empty). A sequence that is not valid
// UTF-8 (also an overlong form or a surrogate) is one invalid byte.
Rune DecodeRune(std::string_view s);
// The character at the end of s (s not empty), by the same rules.
Rune DecodeLastRune(std::string_view s);

// Appends the UTF-8 form of c (a valid code point) to out.
void AppendUtf8(std::string& out, char32_t c);

bool IsWhiteSpace(char32_t c);

namespace detail {
// An ASCII character that is no white space: the usual first and last one of a text.
constexpr bool PlainAscii(char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80;
}
// The trims below where an end is not such a character.
std::string_view TrimWhiteSpace(std::string_view s);
std::string_view TrimLeadingWhiteSpace(std::string_view s);
}  // namespace detail

// s without leading and trailing White_Space characters; invalid UTF-8 stops the trim.
// (The usual text, with plain ASCII at both ends, is passed without a call.)
inline std::string_view TrimWhiteSpace(std::string_view s) {
    if (s.empty() || (detail::PlainAscii(s.front()) && detail::PlainAscii(s.back()))) return s;
    return detail::TrimWhiteSpace(s);
}
// The same at the start only.
inline std::string_view TrimLeadingWhiteSpace(std::string_view s) {
    if (!s.empty() && detail::PlainAscii(s.front())) return s;
    return detail::TrimLeadingWhiteSpace(s);
}

// Number of characters: each valid sequence and each invalid byte counts one.
std::size_t CharCount(std::string_view s);

// Printable: categories L, M, N, P, S and the ASCII space.
bool IsPrint(char32_t c);

// Whether s can go to a terminal as it is: valid UTF-8 without control characters
// other than TAB, CR and LF (no other C0, no DEL, no C1 U+0080 to U+009F, whose CSI
// starts an escape sequence).
bool IsTerminalSafe(std::string_view s);

// ASCII case alone, as Windows compares environment names and file extensions.
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool EqualWithoutAsciiCase(std::string_view a, std::string_view b);
// The offset of the first byte of s that breaks that rule (the start of a character that
// is not valid UTF-8 or a control character), or s.size() when none does. Blocks of
// printable ASCII are checked sixteen bytes at a time.
std::size_t FirstNotPrintable(std::string_view s);

// The same for a text scanned in parts at once (on several threads): each part's scan
// (ScanPart of text[from, to)) reads only its own bytes, and JoinScans, given them all in
// order (the parts of the whole text, end to end), gives FirstNotPrintable(text) exactly,
// reading a few bytes at each seam (and the whole text again where a part found a byte).
struct PartScan {
    std::size_t from = 0, to = 0;
    std::size_t start = 0;  // the first byte that is not a UTF-8 continuation (within 4)
    std::size_t stop = 0;   // where the scan from start stopped: to, or a character the end cut
    bool found = false;     // a byte that breaks the rule before that
};
PartScan ScanPart(std::string_view text, std::size_t from, std::size_t to);
std::size_t JoinScans(std::string_view text, const PartScan* parts, std::size_t count);

// s between double quotes with escapes for '"', '\\', control and non-printable
// characters and invalid bytes; printable characters stay as they are.
std::string Quote(std::string_view s);

}  // namespace text
