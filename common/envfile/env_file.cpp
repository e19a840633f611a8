// One pass over the env text, line by line; a quoted value may run over several lines.
#include "common/envfile/env_file.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/system/alongside.hpp"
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

// A hash of a name of the grammar, eight bytes at a time (the last eight overlapping the
// ones before where the length is not a multiple of eight; a short name in one word).
// Without case, the 0x20 bit of every byte is left out: it is what tells ASCII letters
// apart by case, and no other two characters of a name differ by it alone. (The reading
// makes it in its own loop, HashName for others.)
inline std::uint32_t hashOf(std::string_view name, bool ignoreCase) {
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

}  // namespace

std::uint32_t HashName(std::string_view name, bool ignoreCase) { return hashOf(name, ignoreCase); }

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

// Where a value's bytes stand in the decoded storage, which may still move as it grows
// (kInText for a value that is a view into the text).
struct Decoded {
    std::size_t offset, size;
};
constexpr Decoded kInText{std::size_t(-1), 0};

using Hashes = std::vector<std::uint32_t, utils::UnmappedAllocator<std::uint32_t>>;

// A variable's index and its name's hash, for the tables below.
struct Entry {
    std::uint32_t hash, index;
};

// Calls merge(first, later) for each entry whose name is that of an earlier entry (first,
// the earliest, with its spelling as the last merge left it), entries in the order of
// their indices. Through tables that fit a cache: the entries are first put in groups by
// the top bits of their hashes, in order within a group, and each group gets a table of
// its own, so that no lookup waits for memory outside the cache.
template <class Vars, class Merge>
void mergeSameNames(const Vars& vars, std::span<const Entry> entries, bool ignoreCase, Merge merge) {
    constexpr std::size_t kGroup = 4096;
    const std::size_t n = entries.size();
    unsigned bits = 0;
    while ((n >> bits) > kGroup) ++bits;
    const auto groupOf = [bits](std::uint32_t h) -> std::size_t { return bits == 0 ? 0 : h >> (32 - bits); };
    std::vector<std::size_t> starts((std::size_t{1} << bits) + 1);
    for (const Entry& e : entries) ++starts[groupOf(e.hash) + 1];
    for (std::size_t g = 1; g < starts.size(); ++g) starts[g] += starts[g - 1];
    std::vector<Entry, utils::LargeAllocator<Entry>> grouped(n);
    {
        std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
        for (const Entry& e : entries) grouped[next[groupOf(e.hash)]++] = e;
    }
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t index = 0;  // the variable's index + 1; 0 for an empty slot
    };
    std::vector<Slot> table;
    for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
        const std::size_t count = starts[g + 1] - starts[g];
        std::size_t size = 16;
        while (size < 2 * count) size *= 2;
        table.assign(size, Slot{});
        const std::size_t mask = size - 1;
        for (std::size_t k = starts[g]; k < starts[g + 1]; ++k) {
            const auto [h, i] = grouped[k];
            for (std::size_t at = h & mask;; at = (at + 1) & mask) {
                Slot& slot = table[at];
                if (slot.index == 0) {
                    slot = Slot{h, i + 1};
                    break;
                }
                if (slot.hash == h && SameName(vars[slot.index - 1].name, vars[i].name, ignoreCase)) {
                    merge(slot.index - 1, i);
                    break;
                }
            }
        }
    }
}

// The filter of the names seen: a bit for each value of their hashes' low bits (about
// eight bits a name, for up to names names), and the bits that more than one name set,
// folded into a table small enough for the cache (a few more names then seem to share a
// bit, and are compared for nothing).
class NameFilter {
public:
    explicit NameFilter(std::size_t names) {
        while (bits_ < 8 * names) bits_ *= 2;
        folded_ = std::min<std::size_t>(bits_, std::size_t{1} << 21);
        seen_.assign(bits_ / 64, 0);
        again_.assign(folded_ / 64, 0);
    }
    // Sets the bits of hashes, each word asked for a few names ahead of its use so that
    // the misses overlap.
    void Mark(std::span<const std::uint32_t> hashes) {
        constexpr std::size_t kAhead = 16;
        const std::size_t n = hashes.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (i + kAhead < n) __builtin_prefetch(&seen_[(hashes[i + kAhead] & (bits_ - 1)) / 64]);
            const std::size_t b = hashes[i] & (bits_ - 1);
            if (seen_[b / 64] & bitOf(b)) again_[(b & (folded_ - 1)) / 64] |= bitOf(b);
            seen_[b / 64] |= bitOf(b);
        }
    }
    // Whether a name of this hash may be another's.
    bool Shared(std::uint32_t hash) const {
        const std::size_t b = hash & (folded_ - 1);
        return (again_[b / 64] & bitOf(b)) != 0;
    }

private:
    static std::uint64_t bitOf(std::size_t b) { return std::uint64_t{1} << (b % 64); }

    std::size_t bits_ = 64, folded_ = 64;
    std::vector<std::uint64_t> seen_, again_;
};

// Makes each name one variable among vars (one a line, in the text's order): a name seen
// again takes the place of its first line with the spelling and the value of its last
// (and decoded, when given, the same way); the others keep their order. A few names are
// compared one with another. Many pass a NameFilter first (hashes holds one a variable,
// or is made here; filter, when given, has all of them marked): only the names whose bit
// another name set too may be one, a few percent of the names, and only those are
// compared.
template <class Vars>
void keepEachNameOnce(Vars& vars, std::vector<Decoded>* decoded, std::span<const std::uint32_t> hashes,
                      const NameFilter* filter, bool ignoreCase) {
    constexpr std::size_t kFew = 16;
    const std::size_t n = vars.size();
    bool merged = false;
    // Variable later is the name of variable first again: first takes it, later goes (an
    // empty name, which no variable has, marks it).
    const auto merge = [&](std::size_t first, std::size_t later) {
        vars[first] = vars[later];
        if (decoded) (*decoded)[first] = (*decoded)[later];
        vars[later].name = {};
        merged = true;
    };
    if (n <= kFew) {
        for (std::size_t i = 1; i < n; ++i)
            for (std::size_t f = 0; f < i; ++f)
                if (SameName(vars[f].name, vars[i].name, ignoreCase)) {
                    merge(f, i);
                    break;
                }
    } else {
        Hashes made;
        if (hashes.size() != n) {
            made.resize(n);
            for (std::size_t i = 0; i < n; ++i) made[i] = HashName(vars[i].name, ignoreCase);
            hashes = made;
        }
        std::optional<NameFilter> own;
        if (!filter) {
            own.emplace(n);
            own->Mark(hashes);
            filter = &*own;
        }
        std::vector<Entry> shared;
        for (std::size_t i = 0; i < n; ++i)
            if (filter->Shared(hashes[i])) shared.push_back(Entry{hashes[i], static_cast<std::uint32_t>(i)});
        mergeSameNames(vars, std::span<const Entry>(shared), ignoreCase, merge);
    }
    if (!merged) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (vars[i].name.empty()) continue;
        vars[kept] = vars[i];
        if (decoded) (*decoded)[kept] = (*decoded)[i];
        ++kept;
    }
    vars.resize(kept);
    if (decoded) decoded->resize(kept);
}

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

// The line ends and "=" of the bytes from p to end.
struct Tally {
    std::size_t lineEnds = 0, equals = 0;
};
Tally tally(const char* p, const char* const end) {
    Tally t;
#if defined(__SSE2__)
    // Sixteen bytes at a time, each of sixteen counts in a byte for up to 255 blocks.
    const __m128i newline = _mm_set1_epi8('\n'), equal = _mm_set1_epi8('='), zero = _mm_setzero_si128();
    const auto sum = [&](__m128i counts) {
        alignas(16) std::uint64_t halves[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(halves), _mm_sad_epu8(counts, zero));
        return static_cast<std::size_t>(halves[0] + halves[1]);
    };
    while (end - p >= 16) {
        __m128i l = zero, e = zero;
        for (int k = 0; k < 255 && end - p >= 16; ++k, p += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            l = _mm_sub_epi8(l, _mm_cmpeq_epi8(v, newline));
            e = _mm_sub_epi8(e, _mm_cmpeq_epi8(v, equal));
        }
        t.lineEnds += sum(l);
        t.equals += sum(e);
    }
#endif
    for (; p < end; ++p) {
        t.lineEnds += *p == '\n';
        t.equals += *p == '=';
    }
    return t;
}

// At least the number of variables that text sets, without reading it: its lines that may
// set one (a text of blank lines sets none), counted only for a large text (a very large
// one in two halves, the second on a second thread).
std::size_t mostVariables(std::string_view text) {
    if (text.size() < (std::size_t{1} << 16)) return 0;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    Tally all;
    if (text.size() >= (std::size_t{8} << 20)) {
        const char* const half = begin + text.size() / 2;
        Tally second;
        bool split = false;
        {
            const sys::Alongside other([&second, half, end] { second = tally(half, end); });
            split = other.Started();
            all = tally(begin, split ? half : end);
        }  // the other half counted
        if (split) {
            all.lineEnds += second.lineEnds;
            all.equals += second.equals;
        }
    } else {
        all = tally(begin, end);
    }
    return std::min(all.lineEnds + 1, all.equals);
}

// The same for a text of size bytes whose first part is like the rest (at most the
// variables that size can hold).
std::size_t mostVariablesLike(std::string_view first, std::size_t size) {
    const Tally t = tally(first.data(), first.data() + first.size());
    const double like = static_cast<double>(std::min(t.lineEnds + 1, t.equals)) * static_cast<double>(size) /
                        static_cast<double>(std::max<std::size_t>(first.size(), 1));
    return std::min(static_cast<std::size_t>(like) + 1, (size + 1) / 3 + 1);
}

// A large text's reading has a second thread beside it: it maps the pages of the
// variables' table and of their hashes' ahead of the reading, then, behind it, marks each
// hash that the reading has given in a NameFilter, work that the reading would do after
// its lines otherwise. Where that thread does not start, Running() is false and nothing is
// done here.
class ReadingHelper {
public:
    static constexpr std::size_t kBatch = std::size_t{1} << 14;
    // The fewest variables worth a thread (a text of some 2 MiB).
    static constexpr std::size_t kFewest = std::size_t{1} << 16;

    // vars and hashes: the tables, reserved whole (they never move), filled from their
    // starts, a hash for each variable; the pages of the first likely entries of each are
    // mapped ahead (the others as they are written).
    template <class Vars>
    ReadingHelper(Vars& vars, Hashes& hashes, std::size_t likely) : hashes_(hashes.data()), names_(vars.capacity()) {
        const auto room = [likely](auto& v) {
            return std::span<unsigned char>(reinterpret_cast<unsigned char*>(v.data()),
                                            std::min(likely, v.capacity()) * sizeof(*v.data()));
        };
        const std::span<unsigned char> tables[] = {room(vars), room(hashes)};
        pages_.emplace(tables, [this] { markBehind(); });
    }
    ReadingHelper(const ReadingHelper&) = delete;
    ReadingHelper& operator=(const ReadingHelper&) = delete;
    ~ReadingHelper() { Finish(0); }

    bool Running() const { return pages_ && pages_->Started(); }
    // The reading has given the first n hashes (a multiple of kBatch).
    void Given(std::size_t n) { given_.RaiseTo(n); }
    // The reading gave n hashes in all (0: it failed): waits for them to be marked in the
    // filter, which Filter then holds.
    void Finish(std::size_t n) {
        if (!pages_) return;
        total_ = n;
        given_.RaiseTo(kEnd);
        pages_.reset();
    }
    const NameFilter& Filter() const { return *filter_; }

private:
    static constexpr std::uint64_t kEnd = ~std::uint64_t{0};

    void markBehind() {
        filter_.emplace(names_);
        for (std::size_t done = 0;;) {
            const std::uint64_t got = given_.WaitFor(done + 1);
            const std::size_t upto = got == kEnd ? std::max(done, total_) : static_cast<std::size_t>(got);
            filter_->Mark({hashes_ + done, upto - done});
            done = upto;
            if (got == kEnd) return;
        }
    }

    const std::uint32_t* hashes_;
    std::size_t names_;  // at most
    std::optional<NameFilter> filter_;
    sys::Progress given_;
    std::size_t total_ = 0;
    std::optional<sys::PagesAhead> pages_;  // last: its thread ends before the rest goes
};
}  // namespace

// The one reading of the grammar, line by line: the variables (into vars, when given) and
// the places of the lines that set them (when lines is given).
//
// A text being decrypted (decrypted given) is read as far as it is there, in the lines
// before the last line end there: each of those reads as it does in the whole text, since
// no line that reads reaches past its line end; a line that fails there (a quoted value
// that goes on, say) is read again once the whole text is there.
class EnvReader {
public:
    static Result<void> read(std::string_view whole, bool ignoreCase, EnvVars* vars, std::vector<EnvLine>* lines,
                             Markers markers, sys::Progress* decrypted = nullptr);
};

Result<void> EnvReader::read(std::string_view whole, bool ignoreCase, EnvVars* result, std::vector<EnvLine>* lines,
                             Markers markers, sys::Progress* decrypted) {
    // (The first bytes decide on a byte-order mark.)
    std::uint64_t there = decrypted ? decrypted->WaitFor(std::min<std::size_t>(whole.size(), 3)) : kAllDecrypted;
    if (there == kNotDecrypted) return utils::Fail("the text was not decrypted");
    // Room for them all at once in a large text (no copies on the way), with its helper;
    // nothing is reserved for lines that set no variable. Each line that sets one is a
    // variable until the end, where each name is made one; a large text keeps each name's
    // hash on the way (made here where the helper does not run). A text being decrypted
    // has room for a quarter more variables than its first part promises (the pages of
    // those promised mapped ahead): should it set more, the tables grow (the helper stops
    // first).
    const std::size_t likely =
        there == kAllDecrypted ? mostVariables(whole) : mostVariablesLike(whole.substr(0, there), whole.size());
    const std::size_t expected =
        there == kAllDecrypted ? likely : std::min(likely + likely / 4, (whole.size() + 1) / 3 + 1);
    Hashes hashes;
    std::optional<ReadingHelper> helper;
    if (result && expected > 0) {
        result->vars_.reserve(expected);
        hashes.reserve(expected);
        if (expected >= ReadingHelper::kFewest) helper.emplace(result->vars_, hashes, likely);
        if (helper && !helper->Running()) helper.reset();
    }
    if (lines) lines->reserve(lines->size() + expected);
    // Values in the decoded storage, where they stand there; made views at the end.
    std::vector<Decoded> decodedAt;
    bool anyDecoded = false;
    std::size_t pos = whole.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    std::size_t lineNo = 1;
    const char* const base = whole.data();
    const auto offset = [base](std::string_view part) { return static_cast<std::size_t>(part.data() - base); };
    // The lines from pos to the end of text (the whole text or a part of it from its start).
    const auto readUpTo = [&](const std::string_view text) -> Result<void> {
        while (pos < text.size()) {
            // What the line sets: its name (with the classes of its characters) and value, where
            // the value is written, and where the line ends (its LF) and the next one starts.
            std::size_t end = 0, next = 0, nextLine = lineNo + 1, valueBegin = 0, valueEnd = 0;
            std::string_view name;
            std::span<const unsigned char> value;
            Decoded decoded = kInText;
            std::uint8_t classes = 0;

            // The usual line, a name straight into its "=", then a value that starts with plain
            // ASCII and is no quote, with no "#" before the line end, is read in two scans (the
            // name, then the value to its LF); any other line takes the long way below, which
            // reads these alike.
            std::size_t eq = pos + nameRun(base + pos, base + text.size(), classes);
            bool usual = eq > pos && eq < text.size() && base[eq] == '=' && !(base[pos] >= '0' && base[pos] <= '9');
            if (usual) {
                valueBegin = eq + 1;
                const char* const stop = firstOf(base + valueBegin, base + text.size(), '\n', '#');
                end = static_cast<std::size_t>(stop - base);
                usual = (end == text.size() || *stop == '\n') &&
                        (valueBegin == end || (text::detail::PlainAscii(base[valueBegin]) && base[valueBegin] != '\'' &&
                                               base[valueBegin] != '"'));
            }
            if (usual) {
                name = text.substr(pos, eq - pos);
                const std::size_t contentEnd = end < text.size() && base[end - 1] == '\r' ? end - 1 : end;
                const std::string_view v = text::TrimWhiteSpace(text.substr(valueBegin, contentEnd - valueBegin));
                value = utils::AsBytes(v);
                valueEnd = valueBegin + v.size();
                next = end + 1;
            } else {
                const std::string_view whole = lineAt(text, pos, end);
                std::string_view t = text::TrimLeadingWhiteSpace(whole);
                next = end + 1;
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
                // A name that runs straight into its "=" is read in that one scan; blanks or
                // another character before the "=" take the long way.
                classes = 0;
                eq = nameRun(t.data(), t.data() + t.size(), classes);
                name = t.substr(0, eq);
                bool named = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
                if (eq == t.size() || t[eq] != '=') {
                    eq = t.find('=');
                    if (eq == std::string_view::npos) return lineError(lineNo, "missing \"=\"");
                    name = text::TrimWhiteSpace(t.substr(0, eq));
                    named = IsEnvName(name);
                    classes = name.find_first_of(".-") == std::string_view::npos ? 0 : kNotInShellNames;
                }
                if (!named) return lineError(lineNo, "invalid name");
                const std::string_view rest = text::TrimLeadingWhiteSpace(t.substr(eq + 1));
                valueBegin = offset(rest);
                if (!rest.empty() && (rest[0] == '\'' || rest[0] == '"')) {
                    auto quoted = readQuoted(text, valueBegin, lineNo, nullptr);
                    if (!quoted) return std::unexpected(quoted.error());
                    if (!afterQuoteAllowed(lineAt(text, quoted->closingQuote + 1, end)))
                        return lineError(quoted->line, "text after closing quote");
                    next = end + 1, nextLine = quoted->line + 1;
                    valueEnd = quoted->closingQuote + 1;
                    if (quoted->asWritten) {
                        value = utils::AsBytes(text.substr(valueBegin + 1, quoted->closingQuote - valueBegin - 1));
                    } else if (result) {
                        decoded.offset = result->decoded_.size();
                        (void)readQuoted(text, valueBegin, lineNo, &result->decoded_);
                        decoded.size = result->decoded_.size() - decoded.offset;
                    }
                } else {
                    const std::string_view v = text::TrimWhiteSpace(bareValue(rest));
                    value = utils::AsBytes(v);
                    valueEnd = valueBegin + v.size();
                }
            }
            if (result && (classes & kNotInShellNames)) result->shellNames_ = false;
            if (lines) {
                // What follows the value on its last line, before the line end: blanks and a comment.
                const std::size_t contentEnd = end < text.size() && end > 0 && text[end - 1] == '\r' ? end - 1 : end;
                lines->push_back(EnvLine{.name = name,
                                         .begin = pos,
                                         .end = std::min(next, text.size()),
                                         .nameBegin = offset(name),
                                         .valueBegin = valueBegin,
                                         .valueEnd = valueEnd,
                                         .contentEnd = contentEnd});
            }
            if (result) {
                // The count before the reading is at least the number of variables, so the table
                // never moves under the helper; were it to, the helper stops first.
                if (helper && (result->vars_.size() == result->vars_.capacity() || hashes.size() == hashes.capacity()))
                    helper.reset();
                if (decoded.offset != kInText.offset && !anyDecoded) {
                    decodedAt.assign(result->vars_.size(), kInText);
                    anyDecoded = true;
                }
                result->vars_.push_back(EnvVar{name, value});
                if (anyDecoded) decodedAt.push_back(decoded);
                if (expected > 0) {
                    hashes.push_back(hashOf(name, ignoreCase));
                    if (helper && hashes.size() % ReadingHelper::kBatch == 0) helper->Given(hashes.size());
                }
            }
            pos = next, lineNo = nextLine;
        }
        return {};
    };
    for (;;) {
        if (there == kNotDecrypted) return utils::Fail("the text was not decrypted");
        if (there == kAllDecrypted) {
            if (auto r = readUpTo(whole); !r) return r;
            break;
        }
        const std::size_t lastEnd = std::string_view(base + pos, there - pos).rfind('\n');
        if (lastEnd != std::string_view::npos && !readUpTo(whole.substr(0, pos + lastEnd + 1))) {
            there = decrypted->WaitFor(kAllDecrypted);
            continue;
        }
        there = decrypted->WaitFor(there + 1);
    }
    if (helper) helper->Finish(hashes.size());
    if (result)
        keepEachNameOnce(result->vars_, anyDecoded ? &decodedAt : nullptr, hashes, helper ? &helper->Filter() : nullptr,
                         ignoreCase);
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

Result<EnvVars> ParseDecryptingText(std::string_view text, bool ignoreCase, sys::Progress& decrypted) {
    EnvVars vars;
    if (auto r = EnvReader::read(text, ignoreCase, &vars, nullptr, Markers::Refused, &decrypted); !r)
        return std::unexpected(r.error());
    return vars;
}

Result<std::vector<EnvLine>> ScanEnvText(std::string_view text, Markers markers) {
    std::vector<EnvLine> lines;
    if (auto r = EnvReader::read(text, false, nullptr, &lines, markers); !r) return std::unexpected(r.error());
    return lines;
}

}  // namespace envfile
