// The quoting of flag values: valid UTF-8 out, and a small unquoter gives the input back.
#include <cstdlib>
#include <optional>
#include <string>

#include "common/text/text.hpp"

namespace {

// Accepts one form only: a double quote at each end, inner quotes and backslashes escaped, hex
// digits in lower case. Anything else gives null, which the caller turns into an abort, so a new
// escape in text::Quote needs its case here too.
std::optional<std::string> unquote(std::string_view q) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (q[i] != '\\') {
            if (q[i] == '"') return std::nullopt;
            out += q[i];
            continue;
        }
        // Steps onto the letter after the backslash; a backslash that ends the text escapes
        // nothing and is refused.
        if (++i >= q.size()) return std::nullopt;
        auto hex = [&](std::size_t digits) -> std::optional<char32_t> {
            // i stands on the x, u or U, so the last digit is at i + digits. In \x1b the size is 4
            // and i is 1, so 3 is inside; in \x1 the size is 3 and 3 is refused.
            if (i + digits >= q.size()) return std::nullopt;
            char32_t v = 0;
            for (std::size_t k = 1; k <= digits; ++k) {
                char c = q[i + k];
                int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                if (d < 0) return std::nullopt;  // lower-case hex digits only
                v = v * 16 + static_cast<char32_t>(d);
            }
            // Leaves i on the last digit; the loop's own ++i then passes it.
            i += digits;
            return v;
        };
        switch (q[i]) {
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case 'x': {
                auto v = hex(2);
                if (!v) return std::nullopt;
                out += static_cast<char>(*v);
                break;
            }
            case 'u':
            case 'U': {
                auto v = hex(q[i] == 'u' ? 4 : 8);
                if (!v) return std::nullopt;
                text::AppendUtf8(out, *v);
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string q = text::Quote(in);
    for (std::string_view s = q; !s.empty();) {
        text::Rune r = text::DecodeRune(s);
        if (!r.valid) std::abort();
        s.remove_prefix(r.width);
    }
    auto back = unquote(q);
    if (!back || *back != in) std::abort();
    return 0;
}
