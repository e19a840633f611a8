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

// s between double quotes with escapes for '"', '\\', control and non-printable
// characters and invalid bytes; printable characters stay as they are.
std::string Quote(std::string_view s);

}  // namespace text
