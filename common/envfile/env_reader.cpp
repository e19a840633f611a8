// The one pass over the env text, line by line; a quoted value may run over several lines.
#include "common/envfile/env_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/envfile/names.hpp"
#include "common/text/text.hpp"

namespace envfile {
namespace {

std::unexpected<utils::Error> lineError(std::size_t line, std::string_view reason) {
    return utils::Fail("env text line " + std::to_string(line) + ": " + std::string(reason));
}

// The end of the line that starts at pos (its LF, or the end of the text), and the
// line's content without a CR before that LF.
inline std::string_view lineAt(std::string_view text, std::size_t pos, std::size_t& end) {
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

// The characters of a name, looked up: one load a character on a text of a million names.
// Each is kNameCharacter, and "." and "-" kNotInShellNames too.
constexpr std::uint8_t kNameCharacter = 1, kNotInShellNames = 2;
constexpr auto kNameCharacters = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'
                       ? kNameCharacter
                   : c == '.' || c == '-' ? kNameCharacter | kNotInShellNames
                                          : 0;
    return table;
}();

std::uint8_t classOf(char c) { return kNameCharacters[static_cast<unsigned char>(c)]; }
bool isNameCharacter(char c) { return classOf(c) != 0; }

// The length of the run of name characters from p on (before end), their classes added to
// classes: sixteen bytes at a time.
std::size_t nameRun(const char* const from, const char* const end, std::uint8_t& classes) {
    const char* p = from;
#if defined(__SSE2__)
    // Whether each byte of v less lo is at most span, unsigned.
    const auto within = [](__m128i v, char lo, char span) {
        const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(lo));
        return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(span)), d);
    };
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Letters of either case are the lower-case ones once the 0x20 bit is set.
        const __m128i letter = within(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z' - 'a');
        const __m128i dotOrDash =
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')), _mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
        const __m128i name = _mm_or_si128(_mm_or_si128(letter, within(v, '0', 9)),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')), dotOrDash));
        const unsigned inName = static_cast<unsigned>(_mm_movemask_epi8(name));
        const unsigned run = inName == 0xFFFF ? 16 : static_cast<unsigned>(__builtin_ctz(~inName));
        const unsigned before = run == 16 ? 0xFFFF : (1u << run) - 1;
        if (run > 0) classes |= kNameCharacter;
        if (static_cast<unsigned>(_mm_movemask_epi8(dotOrDash)) & before) classes |= kNotInShellNames;
        if (run < 16) return static_cast<std::size_t>(p - from) + run;
    }
#endif
    for (std::uint8_t c; p < end && (c = classOf(*p)) != 0; ++p) classes |= c;
    return static_cast<std::size_t>(p - from);
}

}  // namespace

bool IsEnvName(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), isNameCharacter);
}

namespace {

// A value without quotes up to its comment: the first "#" that follows a blank (space or
// tab) starts one, as a POSIX shell and the dotenv readers read it; a "#" elsewhere
// ("URL=https://x/#top", "A=#x") is part of the value.
std::string_view bareValue(std::string_view rest) {
    for (std::size_t i = rest.find('#', 1); i != std::string_view::npos; i = rest.find('#', i + 1))
        if (rest[i - 1] == ' ' || rest[i - 1] == '\t') return rest.substr(0, i);
    return rest;
}

// The first of the bytes from p on (before end) that is a or b, or end: sixteen at a time.
const char* firstOf(const char* p, const char* const end, char a, char b) {
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb))); m != 0)
            return p + __builtin_ctz(static_cast<unsigned>(m));
    }
#endif
    while (p < end && *p != a && *p != b) ++p;
    return p;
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

}  // namespace

// What a line sets: its name (with the classes of its characters) and value, where the
// value is written, and where the line ends (its LF) and the next one starts.
// (Each is set where it is known: a line's fields are not cleared first, a cost on a text
// of millions of lines.)
struct EnvReader::Line {
    std::size_t end, next, nextLine, valueBegin, valueEnd;
    std::string_view name;
    std::span<const unsigned char> value;
    Decoded decoded;
    std::uint8_t classes;
};

EnvReader::EnvReader(std::string_view text, bool ignoreCase, Markers markers, EnvVars* vars,
                     std::vector<EnvLine>* lines, std::size_t expected, ReadingSink* sink)
    : whole_(text),
      ignoreCase_(ignoreCase),
      markers_(markers),
      vars_(vars),
      lines_(lines),
      expected_(vars ? expected : 0),
      sink_(vars && expected > 0 ? sink : nullptr),
      pos_(text.starts_with("\xEF\xBB\xBF") ? 3 : 0) {
    // Room for them all at once in a large text (no copies on the way); nothing is
    // reserved for lines that set no variable. Each line that sets one is a variable until
    // the end, where each name is made one; a large text keeps each name's hash on the way.
    if (expected_ > 0) {
        vars_->vars_.reserve(expected_);
        hashes_.reserve(expected_);
        if (sink_)
            sink_->Reserved(
                {reinterpret_cast<unsigned char*>(vars_->vars_.data()), vars_->vars_.capacity() * sizeof(EnvVar)},
                {hashes_.data(), hashes_.capacity()});
    }
    if (lines_) lines_->reserve(lines_->size() + expected);
}

EnvReader::~EnvReader() { release(); }

void EnvReader::release() {
    if (sink_) sink_->Releasing();
    sink_ = nullptr;
}

// The usual line, a name straight into its "=", then a value that starts with plain ASCII
// and is no quote, with no "#" before the line end, is read in two scans (the name, then
// the value to its LF); any other line takes the long way (otherLine), which reads these
// alike.
[[gnu::always_inline]] inline bool EnvReader::usualLine(std::string_view text, std::size_t pos, Line& line) {
    const char* const base = text.data();
    const std::size_t eq = pos + nameRun(base + pos, base + text.size(), line.classes);
    if (!(eq > pos && eq < text.size() && base[eq] == '=' && !(base[pos] >= '0' && base[pos] <= '9'))) return false;
    line.valueBegin = eq + 1;
    const char* const stop = firstOf(base + line.valueBegin, base + text.size(), '\n', '#');
    line.end = static_cast<std::size_t>(stop - base);
    if (!((line.end == text.size() || *stop == '\n') &&
          (line.valueBegin == line.end || (text::detail::PlainAscii(base[line.valueBegin]) &&
                                           base[line.valueBegin] != '\'' && base[line.valueBegin] != '"'))))
        return false;
    line.name = text.substr(pos, eq - pos);
    const std::size_t contentEnd = line.end < text.size() && base[line.end - 1] == '\r' ? line.end - 1 : line.end;
    const std::string_view v = text::TrimWhiteSpace(text.substr(line.valueBegin, contentEnd - line.valueBegin));
    line.value = utils::AsBytes(v);
    line.valueEnd = line.valueBegin + v.size();
    line.next = line.end + 1;
    return true;
}

// Any line: false for one that sets nothing (a blank, a comment, a marker line read as one).
[[gnu::always_inline]] inline Result<bool> EnvReader::otherLine(std::string_view text, std::size_t pos,
                                                                std::size_t lineNo, Line& line) const {
    const std::string_view whole = lineAt(text, pos, line.end);
    std::string_view t = text::TrimLeadingWhiteSpace(whole);
    line.next = line.end + 1;
    const bool marker = !whole.empty() && whole[0] <= '>' && IsMarkerLine(whole);
    if (marker && markers_ == Markers::Refused) return lineError(lineNo, "merge conflict marker");
    if (t.empty() || t[0] == '#' || marker) return false;
    if (t.starts_with("export") && t.size() > 6 && (t[6] == ' ' || t[6] == '\t')) {
        t.remove_prefix(6);
        while (!t.empty() && (t[0] == ' ' || t[0] == '\t')) t.remove_prefix(1);
    }
    // A name that runs straight into its "=" is read in that one scan; blanks or another
    // character before the "=" take the long way.
    line.classes = 0;
    std::size_t eq = nameRun(t.data(), t.data() + t.size(), line.classes);
    line.name = t.substr(0, eq);
    bool named = !line.name.empty() && !(line.name[0] >= '0' && line.name[0] <= '9');
    if (eq == t.size() || t[eq] != '=') {
        eq = t.find('=');
        if (eq == std::string_view::npos) return lineError(lineNo, "missing \"=\"");
        line.name = text::TrimWhiteSpace(t.substr(0, eq));
        named = IsEnvName(line.name);
        line.classes = line.name.find_first_of(".-") == std::string_view::npos ? 0 : kNotInShellNames;
    }
    if (!named) return lineError(lineNo, "invalid name");
    const std::string_view rest = text::TrimLeadingWhiteSpace(t.substr(eq + 1));
    line.valueBegin = static_cast<std::size_t>(rest.data() - text.data());
    if (rest.empty() || (rest[0] != '\'' && rest[0] != '"')) {
        const std::string_view v = text::TrimWhiteSpace(bareValue(rest));
        line.value = utils::AsBytes(v);
        line.valueEnd = line.valueBegin + v.size();
        return true;
    }
    auto quoted = readQuoted(text, line.valueBegin, lineNo, nullptr);
    if (!quoted) return std::unexpected(quoted.error());
    if (!afterQuoteAllowed(lineAt(text, quoted->closingQuote + 1, line.end)))
        return lineError(quoted->line, "text after closing quote");
    line.next = line.end + 1, line.nextLine = quoted->line + 1;
    line.valueEnd = quoted->closingQuote + 1;
    if (quoted->asWritten) {
        line.value = utils::AsBytes(text.substr(line.valueBegin + 1, quoted->closingQuote - line.valueBegin - 1));
    } else if (vars_) {
        line.value = {};
        line.decoded.offset = vars_->decoded_.size();
        (void)readQuoted(text, line.valueBegin, lineNo, &vars_->decoded_);
        line.decoded.size = vars_->decoded_.size() - line.decoded.offset;
    }
    return true;
}

[[gnu::always_inline]] inline void EnvReader::add(std::string_view text, std::size_t pos, const Line& line) {
    if (vars_ && (line.classes & kNotInShellNames)) vars_->shellNames_ = false;
    if (lines_) {
        // What follows the value on its last line, before the line end: blanks and a comment.
        const std::size_t end = line.end;
        const std::size_t contentEnd = end < text.size() && end > 0 && text[end - 1] == '\r' ? end - 1 : end;
        lines_->push_back(EnvLine{.name = line.name,
                                  .begin = pos,
                                  .end = std::min(line.next, text.size()),
                                  .nameBegin = static_cast<std::size_t>(line.name.data() - text.data()),
                                  .valueBegin = line.valueBegin,
                                  .valueEnd = line.valueEnd,
                                  .contentEnd = contentEnd});
    }
    if (!vars_) return;
    auto& vars = vars_->vars_;
    // The room reserved is at least the number of variables, so the tables never move
    // under the sink; were they to, the sink lets them go first.
    if (sink_ && (vars.size() == vars.capacity() || hashes_.size() == hashes_.capacity())) release();
    if (line.decoded.offset != kInText.offset && !anyDecoded_) {
        decodedAt_.assign(vars.size(), kInText);
        anyDecoded_ = true;
    }
    vars.push_back(EnvVar{line.name, line.value});
    if (anyDecoded_) decodedAt_.push_back(line.decoded);
    if (expected_ > 0) {
        hashes_.push_back(HashName(line.name, ignoreCase_));
        if (sink_ && hashes_.size() % ReadingSink::kHashBatch == 0) sink_->Hashed(hashes_.size());
    }
}

Result<void> EnvReader::ReadTo(std::size_t upto) {
    const std::string_view text = whole_.substr(0, upto);
    // (Where the reading stands is kept here while it goes: the stores into the tables
    // could change the members, as the compiler sees it.)
    std::size_t pos = pos_, lineNo = lineNo_;
    while (pos < text.size()) {
        Line line;
        line.nextLine = lineNo + 1, line.decoded = kInText, line.classes = 0;
        if (!usualLine(text, pos, line)) {
            auto sets = otherLine(text, pos, lineNo, line);
            if (!sets) {
                pos_ = pos, lineNo_ = lineNo;
                return std::unexpected(sets.error());
            }
            if (!*sets) {
                pos = line.next, lineNo = line.nextLine;
                continue;
            }
        }
        add(text, pos, line);
        pos = line.next, lineNo = line.nextLine;
    }
    pos_ = pos, lineNo_ = lineNo;
    return {};
}

void EnvReader::End() {
    const NameFilter* filter = sink_ ? sink_->Ended(hashes_.size()) : nullptr;
    sink_ = nullptr;
    if (!vars_) return;
    KeepEachNameOnce(vars_->vars_, anyDecoded_ ? &decodedAt_ : nullptr, hashes_, filter, ignoreCase_);
    for (std::size_t i = 0; i < decodedAt_.size(); ++i)
        if (decodedAt_[i].offset != kInText.offset)
            vars_->vars_[i].value = {vars_->decoded_.data() + decodedAt_[i].offset, decodedAt_[i].size};
}

}  // namespace envfile
