// The Windows argument vector as a pure function of the command line, and the
// UTF-16/UTF-8 conversions at the edge of the Windows system layer.
#include <utility>

#include "common/system/system.hpp"
#include "common/text/text.hpp"

namespace sys {
std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    // At most three bytes a unit: the text never grows into a second buffer, so a
    // command line leaves no copy behind.
    out.reserve(3 * s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // an unpaired surrogate
        }
        text::AppendUtf8(out, c);
    }
    return out;
}

namespace {

std::size_t utf16Units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

void appendUtf16(std::u16string& out, char32_t c) {
    if (utf16Units(c) == 2) {
        out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    while (!s.empty()) {
        text::Rune r = text::DecodeRune(s);
        appendUtf16(out, r.value);
        s.remove_prefix(r.width);
    }
    return out;
}

std::vector<std::u16string> ConsolePieces(std::string_view utf8, std::size_t maxUnits) {
    std::vector<std::u16string> pieces;
    std::u16string piece;
    piece.reserve(maxUnits);
    while (!utf8.empty()) {
        text::Rune r = text::DecodeRune(utf8);
        utf8.remove_prefix(r.width);
        if (piece.size() + utf16Units(r.value) > maxUnits) pieces.push_back(std::exchange(piece, {}));
        appendUtf16(piece, r.value);
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

utils::SecretStrings SplitWindowsCommandLine(std::string_view line) {
    // At most one argument per run of blanks, and each argument made in one buffer large
    // enough for any: neither grows, so no copy of a value is left in freed memory.
    std::size_t most = 1;
    for (std::size_t i = 1; i < line.size(); ++i)
        most += (line[i - 1] == ' ' || line[i - 1] == '\t') && line[i] != ' ' && line[i] != '\t';
    utils::SecretStrings args;
    args.reserve(most);
    std::string arg;
    arg.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        arg.clear();
        bool quoted = false;
        std::size_t slashes = 0;
        for (; i < line.size(); ++i) {
            char c = line[i];
            if ((c == ' ' || c == '\t') && !quoted) break;
            if (c == '\\') {
                ++slashes;
                continue;
            }
            if (c == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg += '"';
                } else {
                    // Inside quotes, "" is a literal quote and ends the quoted part.
                    if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                        arg += '"';
                        ++i;
                    }
                    quoted = !quoted;
                }
                slashes = 0;
                continue;
            }
            arg.append(slashes, '\\');
            slashes = 0;
            arg += c;
        }
        arg.append(slashes, '\\');
        args.emplace_back(arg);
    }
    utils::Wipe(arg.data(), arg.capacity());
    return args;
}

}  // namespace sys
