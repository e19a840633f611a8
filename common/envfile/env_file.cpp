// One pass over the env text, line by line; a quoted value may run over several lines.
#include "common/envfile/env_file.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/text/text.hpp"

namespace envfile {
namespace {

std::unexpected<utils::Error> lineError(std::size_t line, std::string_view reason) {
    return utils::Fail("env text line " + std::to_string(line) + ": " + std::string(reason));
}

// The end of the line that starts at pos (its LF, or the end of the text), and the
// line's content without a CR before that LF.
std::string_view lineAt(std::string_view text, std::size_t pos, std::size_t& end) {
    end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

bool afterQuoteAllowed(std::string_view rest) {
    rest = text::TrimLeadingWhiteSpace(rest);
    return rest.empty() || rest[0] == '#';
}

}  // namespace

namespace {

// The characters of a name, looked up: one load a character on a text of a million names.
constexpr auto kNameCharacter = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                   c == '-';
    return table;
}();

bool isNameCharacter(char c) { return kNameCharacter[static_cast<unsigned char>(c)]; }

}  // namespace

bool IsEnvName(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), isNameCharacter);
}

// A hash of a name of the grammar, eight bytes at a time (the last eight overlapping the
// ones before where the length is not a multiple of eight; a short name in one word).
// Without case, the 0x20 bit of every byte is left out: it is what tells ASCII letters
// apart by case, and no other two characters of a name differ by it alone.
std::uint32_t HashName(std::string_view name, bool ignoreCase) {
    const std::uint64_t caseBits = ignoreCase ? ~0x2020202020202020ull : ~0ull;
    const std::size_t n = name.size();
    const char* p = name.data();
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    const auto mix = [&](std::uint64_t chunk) {
        h = (h ^ (chunk & caseBits)) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    };
    const auto word = [&](std::size_t at) {
        std::uint64_t w;
        std::memcpy(&w, p + at, 8);
        return w;
    };
    if (n >= 8) {
        for (std::size_t at = 0; at + 8 < n; at += 8) mix(word(at));
        mix(word(n - 8));
    } else if (n >= 4) {
        std::uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        mix(std::uint64_t{first} << 32 | last);
    } else if (n > 0) {
        const auto byte = [&](std::size_t at) { return std::uint64_t{static_cast<unsigned char>(p[at])}; };
        mix(byte(0) << 16 | byte(n / 2) << 8 | byte(n - 1));
    }
    h *= 0xC4CEB9FE1A85EC53ull;
    return static_cast<std::uint32_t>(h >> 32);
}

std::string_view MostUsedLineEnd(std::string_view text) {
    std::size_t lfs = 0, crlfs = 0;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        ++lfs;
        if (at > 0 && text[at - 1] == '\r') ++crlfs;
    }
    return crlfs * 2 > lfs ? "\r\n" : "\n";
}

bool IsMarkerLine(std::string_view line) {
    if (line.empty() || !(line[0] == '<' || line[0] == '=' || line[0] == '>')) return false;
    std::size_t n = 0;
    while (n < line.size() && line[n] == line[0]) ++n;
    return n >= 7;
}

bool SameName(std::string_view a, std::string_view b, bool ignoreCase) {
    return ignoreCase ? text::EqualWithoutAsciiCase(a, b) : a == b;
}

namespace {

// The variables read so far, found by name: a few are looked up one by one; once there are
// many, through an open-addressed table of their indices, each slot with its name's hash,
// so that a probe reads a variable's name only where the hashes agree.
class NameIndex {
public:
    // Room for up to expected variables from the start, where that is many: no rebuild on
    // the way (each would read every name again).
    NameIndex(bool ignoreCase, std::size_t expected) : ignoreCase_(ignoreCase), expected_(expected) {}

    std::uint32_t hash(std::string_view name) const { return HashName(name, ignoreCase_); }

    // Asks for the slot where a name of hash h is looked up first, ahead of its lookup:
    // looking up names a few at a time, so the table's cache misses overlap.
    void prefetch(std::uint32_t h) const {
        if (indexed_) __builtin_prefetch(&slots_[h & mask_]);
    }

    // The variable named name, of hash h, or none: then name is recorded as the variable
    // at index vars.size(), which the caller adds. One probe does both.
    std::optional<std::size_t> findOrAdd(std::span<const EnvVar> vars, std::string_view name, std::uint32_t h) {
        if (!indexed_) {
            if (vars.size() <= kFew) {
                for (std::size_t i = 0; i < vars.size(); ++i)
                    if (SameName(vars[i].name, name, ignoreCase_)) return i;
                return std::nullopt;
            }
            rebuild(vars, std::max<std::size_t>(64, expected_ + expected_ / 3));
            indexed_ = true;
        }
        if (4 * (vars.size() + 1) > 3 * slots_.size()) rebuild(vars, 2 * slots_.size());
        for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
            Slot& s = slots_[at];
            if (s.index == 0) {
                s = Slot{h, static_cast<std::uint32_t>(vars.size() + 1)};
                return std::nullopt;
            }
            if (s.hash == h && SameName(vars[s.index - 1].name, name, ignoreCase_)) return s.index - 1;
        }
    }

private:
    static constexpr std::size_t kFew = 16;
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t index = 0;  // the variable's index + 1; 0 for an empty slot
    };

    void place(std::uint32_t h, std::size_t index) {
        std::size_t at = h & mask_;
        while (slots_[at].index != 0) at = (at + 1) & mask_;
        slots_[at] = Slot{h, static_cast<std::uint32_t>(index + 1)};
    }
    // A table of at least atLeast slots (a power of two), at most three quarters full.
    void rebuild(std::span<const EnvVar> vars, std::size_t atLeast) {
        std::size_t size = 64;
        while (size < atLeast || 4 * (vars.size() + 1) > 3 * size) size *= 2;
        slots_.assign(size, Slot{});
        mask_ = size - 1;
        for (std::size_t i = 0; i < vars.size(); ++i) place(HashName(vars[i].name, ignoreCase_), i);
    }

    bool ignoreCase_;
    std::size_t expected_;
    bool indexed_ = false;
    std::vector<Slot, utils::LargeAllocator<Slot>> slots_;
    std::size_t mask_ = 0;
};

// A value without quotes up to its comment: the first "#" that follows a blank (space or
// tab) starts one, as a POSIX shell and the dotenv readers read it; a "#" elsewhere
// ("URL=https://x/#top", "A=#x") is part of the value.
std::string_view bareValue(std::string_view rest) {
    for (std::size_t i = rest.find('#', 1); i != std::string_view::npos; i = rest.find('#', i + 1))
        if (rest[i - 1] == ' ' || rest[i - 1] == '\t') return rest.substr(0, i);
    return rest;
}

// Where a quoted value ended: the offset of its closing quote and the line it is on, and
// whether its bytes are those between the quotes as they stand.
struct QuotedEnd {
    std::size_t closingQuote;
    std::size_t line;
    bool asWritten;
};

// The quoted value whose opening quote is at offset open of text, on line lineNo: in
// single quotes as it stands, in double quotes with the escapes \\, \", \n, \r and \t; a
// CR before an LF inside is dropped. Its bytes go to value when value is given.
Result<QuotedEnd> readQuoted(std::string_view text, std::size_t open, std::size_t lineNo, utils::SecureBytes* value) {
    const char quote = text[open];
    std::size_t q = open + 1;
    std::size_t at = lineNo;  // the line the scan is on
    bool asWritten = true;
    for (;;) {
        if (q >= text.size()) return lineError(lineNo, "unterminated quote");
        const char c = text[q];
        if (c == '\r' && q + 1 < text.size() && text[q + 1] == '\n') {
            asWritten = false;
            ++q;
            continue;
        }
        if (c == quote) return QuotedEnd{q, at, asWritten};
        if (c == '\n') ++at;
        if (quote == '"' && c == '\\' && q + 1 < text.size()) {
            const char e = text[q + 1];
            const char escaped = e == '\\'  ? '\\'
                                 : e == '"' ? '"'
                                 : e == 'n' ? '\n'
                                 : e == 'r' ? '\r'
                                 : e == 't' ? '\t'
                                            : 0;
            if (escaped) {
                asWritten = false;
                if (value) value->push_back(static_cast<unsigned char>(escaped));
                q += 2;
                continue;
            }
        }
        if (value) value->push_back(static_cast<unsigned char>(c));
        ++q;
    }
}

// At least the number of variables that text sets, without reading it: its lines that may
// set one (a text of blank lines sets none), counted only for a large text.
std::size_t mostVariables(std::string_view text) {
    if (text.size() < (std::size_t{1} << 16)) return 0;
    // Counted in blocks whose counts fit a byte, through a pointer (no bounds check on each
    // byte), which the compiler counts many bytes at a time.
    std::size_t lines = 1, equals = 0;
    const char* p = text.data();
    for (const char* const end = p + text.size(); p < end;) {
        const char* const block = p + std::min<std::size_t>(end - p, 240);
        std::uint8_t l = 0, e = 0;
        for (; p < block; ++p) {
            l += *p == '\n';
            e += *p == '=';
        }
        lines += l;
        equals += e;
    }
    return std::min(lines, equals);
}

}  // namespace

// The one reading of the grammar, line by line: the variables (into vars, when given) and
// the places of the lines that set them (when lines is given).
class EnvReader {
public:
    static Result<void> read(std::string_view text, bool ignoreCase, EnvVars* vars, std::vector<EnvLine>* lines,
                             Markers markers);
};

Result<void> EnvReader::read(std::string_view text, bool ignoreCase, EnvVars* result, std::vector<EnvLine>* lines,
                             Markers markers) {
    // Room for them all at once in a large text (no copies on the way); nothing is reserved
    // for lines that set no variable.
    const std::size_t expected = mostVariables(text);
    NameIndex index(ignoreCase, result ? expected : 0);
    if (result) result->vars_.reserve(expected);
    if (lines) lines->reserve(lines->size() + expected);
    // Values in the decoded storage, which may still move as it grows: where they stand
    // there (kInText for a view into the text), made views at the end; kept once one is.
    struct Decoded {
        std::size_t offset, size;
    };
    constexpr Decoded kInText{std::size_t(-1), 0};
    std::vector<Decoded> decodedAt;
    bool anyDecoded = false;
    // Lines read but not yet set, in order.
    struct Pending {
        EnvVar var;
        Decoded decoded;
        std::uint32_t hash;
    };
    std::array<Pending, 8> pending;
    std::size_t waiting = 0;
    const auto settle = [&] {
        for (std::size_t i = 0; i < waiting; ++i) {
            auto& vars = result->vars_;
            const auto& [var, decoded, h] = pending[i];
            if (decoded.offset != kInText.offset && !anyDecoded) {
                decodedAt.assign(vars.size(), kInText);
                anyDecoded = true;
            }
            if (auto at = index.findOrAdd(vars, var.name, h)) {
                // The last line's value and, without case, its spelling.
                vars[*at] = var;
                if (anyDecoded) decodedAt[*at] = decoded;
            } else {
                vars.push_back(var);
                if (anyDecoded) decodedAt.push_back(decoded);
            }
        }
        waiting = 0;
    };
    const auto offset = [&](std::string_view part) { return static_cast<std::size_t>(part.data() - text.data()); };
    std::size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    std::size_t lineNo = 1;
    while (pos < text.size()) {
        std::size_t end;
        const std::string_view whole = lineAt(text, pos, end);
        std::string_view t = text::TrimLeadingWhiteSpace(whole);
        std::size_t next = end + 1, nextLine = lineNo + 1;
        const bool marker = !whole.empty() && whole[0] <= '>' && IsMarkerLine(whole);
        if (marker && markers == Markers::Refused) return lineError(lineNo, "merge conflict marker");
        if (t.empty() || t[0] == '#' || marker) {
            pos = next, lineNo = nextLine;
            continue;
        }
        if (t.starts_with("export") && t.size() > 6 && (t[6] == ' ' || t[6] == '\t')) {
            t.remove_prefix(6);
            while (!t.empty() && (t[0] == ' ' || t[0] == '\t')) t.remove_prefix(1);
        }
        // A name that runs straight into its "=", as most do, is read in that one scan; blanks
        // or another character before the "=" take the long way.
        std::size_t eq = std::find_if_not(t.begin(), t.end(), isNameCharacter) - t.begin();
        std::string_view name = t.substr(0, eq);
        bool named = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
        if (eq == t.size() || t[eq] != '=') {
            eq = t.find('=');
            if (eq == std::string_view::npos) return lineError(lineNo, "missing \"=\"");
            name = text::TrimWhiteSpace(t.substr(0, eq));
            named = IsEnvName(name);
        }
        if (!named) return lineError(lineNo, "invalid name");
        const std::string_view rest = text::TrimLeadingWhiteSpace(t.substr(eq + 1));

        std::span<const unsigned char> value;
        Decoded decoded = kInText;
        std::size_t valueEnd;
        if (!rest.empty() && (rest[0] == '\'' || rest[0] == '"')) {
            auto quoted = readQuoted(text, offset(rest), lineNo, nullptr);
            if (!quoted) return std::unexpected(quoted.error());
            if (!afterQuoteAllowed(lineAt(text, quoted->closingQuote + 1, end)))
                return lineError(quoted->line, "text after closing quote");
            next = end + 1, nextLine = quoted->line + 1;
            valueEnd = quoted->closingQuote + 1;
            if (quoted->asWritten) {
                value = utils::AsBytes(text.substr(offset(rest) + 1, quoted->closingQuote - offset(rest) - 1));
            } else if (result) {
                decoded.offset = result->decoded_.size();
                (void)readQuoted(text, offset(rest), lineNo, &result->decoded_);
                decoded.size = result->decoded_.size() - decoded.offset;
            }
        } else {
            const std::string_view v = text::TrimWhiteSpace(bareValue(rest));
            value = utils::AsBytes(v);
            valueEnd = offset(rest) + v.size();
        }
        if (lines) {
            // What follows the value on its last line, before the line end: blanks and a comment.
            const std::size_t contentEnd = end < text.size() && end > 0 && text[end - 1] == '\r' ? end - 1 : end;
            lines->push_back(EnvLine{.name = name,
                                     .begin = pos,
                                     .end = std::min(next, text.size()),
                                     .nameBegin = offset(name),
                                     .valueBegin = offset(rest),
                                     .valueEnd = valueEnd,
                                     .contentEnd = contentEnd});
        }
        if (result) {
            const std::uint32_t h = index.hash(name);
            index.prefetch(h);
            pending[waiting++] = Pending{EnvVar{name, value}, decoded, h};
            if (waiting == std::size(pending)) settle();
        }
        pos = next, lineNo = nextLine;
    }
    settle();
    if (result)
        for (std::size_t i = 0; i < decodedAt.size(); ++i)
            if (decodedAt[i].offset != kInText.offset)
                result->vars_[i].value = {result->decoded_.data() + decodedAt[i].offset, decodedAt[i].size};
    return {};
}

Result<EnvVars> ParseEnvText(std::string_view text, bool ignoreCase, std::vector<EnvLine>* lines, Markers markers) {
    EnvVars vars;
    if (auto r = EnvReader::read(text, ignoreCase, &vars, lines, markers); !r) return std::unexpected(r.error());
    return vars;
}

Result<std::vector<EnvLine>> ScanEnvText(std::string_view text, Markers markers) {
    std::vector<EnvLine> lines;
    if (auto r = EnvReader::read(text, false, nullptr, &lines, markers); !r) return std::unexpected(r.error());
    return lines;
}

}  // namespace envfile
