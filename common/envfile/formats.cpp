// The writers of the --format outputs: one function per form, over the variables as the
// grammar read them.
#include "common/envfile/formats.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace envfile {
namespace {

// Where the output is written: room known to be large enough (each piece is one copy).
struct Out {
    unsigned char* at;
    void put(std::string_view s) {
        std::memcpy(at, s.data(), s.size());
        at += s.size();
    }
    void put(unsigned char c) { *at++ = c; }
};

// The most that the head and the tail of an output take ("{", "\n}\n").
constexpr std::size_t kSlack = 8;

std::string_view text(const EnvVar& v) { return utils::AsText(v.value); }

// The most bytes that one variable's part of the output takes.
std::size_t boundOf(Format format, const EnvVar& v, std::size_t delimiter) {
    const std::size_t name = v.name.size(), value = v.value.size();
    switch (format) {
        case Format::Sh:  // "export NAME='" and "'\n"; a quote becomes four bytes
            return name + 4 * value + 11;
        case Format::Json:  // ",\n  ", the quotes and ": "; a control character becomes six bytes
            return 6 * (name + value) + 10;
        case Format::Docker:
            return name + value + 2;
        case Format::PowerShell:  // "${env:", "} = '" and "'\n"; a line end becomes twelve bytes
            return name + 13 * value + 13;
        case Format::GitHub:
            return name + value + 2 * delimiter + 5;
        case Format::Env:
            break;
    }
    return 0;
}

// A name of the grammar that is a shell variable too: one without "." and "-".
bool shellName(std::string_view name) { return IsEnvName(name) && name.find_first_of(".-") == std::string_view::npos; }

void sh(Out& out, const EnvVar& v) {
    out.put("export ");
    out.put(v.name);
    out.put("='");
    // Runs without a quote go whole; each quote ends the string, stands escaped, reopens.
    std::string_view rest = text(v);
    for (auto q = rest.find('\''); q != std::string_view::npos; q = rest.find('\'')) {
        out.put(rest.substr(0, q));
        out.put("'\\''");
        rest.remove_prefix(q + 1);
    }
    out.put(rest);
    out.put("'\n");
}

// The end of the run of bytes from p on (before end, in a string that starts at begin) that
// stand as they are in a JSON string: all but the control characters, DEL, '"' and '\\'.
// Sixteen bytes at a time, what is left of a string of sixteen or more as its last sixteen
// and of one of eight or more as its last eight (each may overlap bytes before p, which
// are left out); a byte at a time only in a string shorter than eight.
const char* plainRun(const char* const begin, const char* p, const char* const end) {
#if defined(__SSE2__)
    // The offset of the first byte of the sixteen at q, from the skip-th on, that does not
    // stand as it is, or 16.
    const auto firstSpecial = [](const char* q, unsigned skip) -> unsigned {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        // Zero where v is 0x20 or more (unsigned).
        const __m128i below = _mm_subs_epu8(_mm_set1_epi8(0x20), v);
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                         _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
        const unsigned ok = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(below, _mm_setzero_si128())));
        const unsigned stop = ((~ok & 0xFFFF) | static_cast<unsigned>(_mm_movemask_epi8(special))) & (0xFFFFu << skip);
        return stop == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(stop));
    };
    for (; end - p >= 16; p += 16)
        if (const unsigned at = firstSpecial(p, 0); at < 16) return p + at;
    if (p < end && end - begin >= 16) {
        const unsigned at = firstSpecial(end - 16, static_cast<unsigned>(p - (end - 16)));
        return at < 16 ? end - 16 + at : end;
    }
#endif
    // In a word of eight: a byte below 0x20 or equal to one of the three sets the top bit of
    // its byte (the lowest such bit is exact).
    if (p < end && end - begin >= 8 && end - p < 16) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ull, kTops = 0x8080808080808080ull;
        const auto firstIn = [](const char* q, unsigned skip) -> unsigned {
            std::uint64_t w;
            std::memcpy(&w, q, 8);
            const std::uint64_t quote = w ^ ('"' * kOnes), slash = w ^ ('\\' * kOnes), del = w ^ (0x7f * kOnes);
            const std::uint64_t special = (((w - 0x20 * kOnes) & ~w) | ((quote - kOnes) & ~quote) |
                                           ((slash - kOnes) & ~slash) | ((del - kOnes) & ~del)) &
                                          kTops & (~std::uint64_t{0} << (8 * skip));
            return special == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(special)) / 8;
        };
        if (end - p >= 8) {
            if (const unsigned at = firstIn(p, 0); at < 8) return p + at;
            p += 8;
        }
        if (p == end) return end;
        const unsigned at = firstIn(end - 8, static_cast<unsigned>(p - (end - 8)));
        return at < 8 ? end - 8 + at : end;
    }
    static constexpr auto kPlain = [] {
        std::array<bool, 256> table{};
        for (int c = 0; c < 256; ++c) table[c] = c >= 0x20 && c != 0x7f && c != '"' && c != '\\';
        return table;
    }();
    while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

void jsonString(Out& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.put('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        // A run of characters that stand as they are goes whole.
        const char* run = plainRun(s.data(), p, end);
        out.put(std::string_view(p, static_cast<std::size_t>(run - p)));
        if (run == end) break;
        const auto c = static_cast<unsigned char>(*run);
        p = run + 1;
        if (c == '"' || c == '\\') {
            out.put('\\');
            out.put(c);
        } else if (c == '\n') {
            out.put("\\n");
        } else if (c == '\r') {
            out.put("\\r");
        } else if (c == '\t') {
            out.put("\\t");
        } else {
            out.put("\\u00");
            out.put(static_cast<unsigned char>(kHex[c >> 4]));
            out.put(static_cast<unsigned char>(kHex[c & 15]));
        }
    }
    out.put('"');
}

void json(Out& out, const EnvVar& v, bool first, bool grammarName) {
    out.put(first ? "\n  " : ",\n  ");
    if (grammarName) {
        out.put('"');
        out.put(v.name);
        out.put('"');
    } else {
        jsonString(out, v.name);
    }
    out.put(": ");
    jsonString(out, text(v));
}

void docker(Out& out, const EnvVar& v) {
    out.put(v.name);
    out.put('=');
    out.put(text(v));
    out.put('\n');
}

void powershell(Out& out, const EnvVar& v) {
    const bool plain = v.name.find_first_of(".-") == std::string::npos;
    out.put(plain ? "$env:" : "${env:");
    out.put(v.name);
    out.put(plain ? " = '" : "} = '");
    const std::string_view value = text(v);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\n' || c == '\r') {
            out.put(c == '\n' ? "' + \"`n\" + '" : "' + \"`r\" + '");
            continue;
        }
        // The single quotes of the language: ' and U+2018 to U+201B (E2 80 98 to 9B).
        const bool curly = c == '\xE2' && i + 2 < value.size() && value[i + 1] == '\x80' && value[i + 2] >= '\x98' &&
                           value[i + 2] <= '\x9B';
        if (c == '\'') {
            out.put("''");
        } else if (curly) {
            out.put(value.substr(i, 3));
            out.put(value.substr(i, 3));
            i += 2;
        } else {
            out.put(static_cast<unsigned char>(c));
        }
    }
    out.put("'\n");
}

void github(Out& out, const EnvVar& v, std::string_view delimiter) {
    out.put(v.name);
    out.put("<<");
    out.put(delimiter);
    out.put('\n');
    out.put(text(v));
    out.put('\n');
    out.put(delimiter);
    out.put('\n');
}

// What a form cannot carry, found before any output.
utils::Result<void> checkDocker(std::span<const EnvVar> vars) {
    // The reader's buffer, which must hold the line with its line feed (Go's bufio.Scanner
    // of 64 KiB: a longer line is "token too long").
    constexpr std::size_t kLongestLine = 64 * 1024;
    for (const EnvVar& v : vars) {
        const std::string_view value = text(v);
        const std::string why = value.find_first_of("\r\n") != std::string_view::npos ? "holds a line end"
                                : value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]
                                    ? "starts and ends with a quote"
                                    : "";
        if (!why.empty())
            return utils::Fail("value of " + std::string(v.name) + " " + why + ": --format docker cannot carry it");
        if (v.name.size() + 1 + value.size() + 1 > kLongestLine)
            return utils::Fail("the line of " + std::string(v.name) +
                               " is longer than 64 KiB: --format docker cannot carry it");
    }
    return {};
}

// A delimiter for the runner's multi-line form, found in no value.
utils::Result<std::string> delimiterFor(std::span<const EnvVar> vars,
                                        const std::function<utils::Result<void>(std::span<unsigned char>)>& random) {
    for (const EnvVar& v : vars)
        if (v.name == "NODE_OPTIONS") return utils::Fail("NODE_OPTIONS cannot be set through GITHUB_ENV");
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (;;) {
        unsigned char bytes[24];
        if (auto r = random(bytes); !r) return std::unexpected(r.error());
        std::string delimiter = "EOF_";
        for (unsigned char b : bytes) delimiter += kLetters[b % (sizeof kLetters - 1)];
        if (std::none_of(vars.begin(), vars.end(),
                         [&](const EnvVar& v) { return text(v).find(delimiter) != std::string_view::npos; }))
            return delimiter;
    }
}

}  // namespace

std::optional<Format> FormatNamed(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kFormatNames); ++i)
        if (kFormatNames[i] == name) return static_cast<Format>(i);
    return std::nullopt;
}

FormatOutput::FormatOutput(std::span<const EnvVar> vars, Format format, std::string delimiter, std::size_t chunkSize)
    : vars_(vars), format_(format), delimiter_(std::move(delimiter)) {
    // A chunk's room, or less for an output that takes less.
    std::size_t total = kSlack;
    for (const EnvVar& v : vars) {
        if (total >= chunkSize) break;
        total += boundOf(format, v, delimiter_.size());
    }
    room_ = std::max(std::min(total, chunkSize), kSlack);
    oneChunk_ = total < chunkSize;
}

std::span<const unsigned char> FormatOutput::Next(utils::SecureBytes& buffer) {
    if (ended_) return {};
    if (buffer.size() < room_) buffer.resize(room_);
    Out out{buffer.data()};
    const auto used = [&] { return static_cast<std::size_t>(out.at - buffer.data()); };
    if (!started_ && format_ == Format::Json) out.put('{');
    started_ = true;
    for (; next_ < vars_.size(); ++next_) {
        const EnvVar& v = vars_[next_];
        // Room for this variable and the output's tail after it.
        const std::size_t need = boundOf(format_, v, delimiter_.size()) + kSlack;
        if (used() + need > buffer.size()) {
            if (used() > 0) return {buffer.data(), used()};
            buffer.resize(need);  // a variable larger than a chunk goes alone
            out.at = buffer.data();
        }
        switch (format_) {
            case Format::Sh:
                sh(out, v);
                break;
            case Format::Json:
                json(out, v, next_ == 0, grammarNames_);
                break;
            case Format::Docker:
                docker(out, v);
                break;
            case Format::PowerShell:
                powershell(out, v);
                break;
            case Format::GitHub:
                github(out, v, delimiter_);
                break;
            case Format::Env:
                break;
        }
    }
    if (format_ == Format::Json) out.put(vars_.empty() ? "}\n" : "\n}\n");
    ended_ = true;
    return {buffer.data(), used()};
}

utils::Result<FormatOutput> FormatVariables(std::span<const EnvVar> vars, Format format,
                                            const std::function<utils::Result<void>(std::span<unsigned char>)>& random,
                                            std::size_t chunkSize) {
    std::string delimiter;
    switch (format) {
        case Format::Sh:
            for (const EnvVar& v : vars)
                if (!shellName(v.name))
                    return utils::Fail("name " + std::string(v.name) + " cannot be a shell variable");
            break;
        case Format::Docker:
            if (auto r = checkDocker(vars); !r) return std::unexpected(r.error());
            break;
        case Format::GitHub: {
            auto d = delimiterFor(vars, random);
            if (!d) return std::unexpected(d.error());
            delimiter = std::move(*d);
            break;
        }
        case Format::Json:
        case Format::PowerShell:
            break;
        case Format::Env:
            return utils::Fail("the env format is the text as it is");
    }
    return FormatOutput(vars, format, std::move(delimiter), chunkSize);
}

utils::Result<FormatOutput> FormatVariables(const EnvVars& vars, Format format,
                                            const std::function<utils::Result<void>(std::span<unsigned char>)>& random,
                                            std::size_t chunkSize) {
    auto output = format == Format::Sh && vars.ShellNames()
                      ? utils::Result<FormatOutput>(FormatOutput(vars, format, {}, chunkSize))
                      : FormatVariables(std::span<const EnvVar>(vars), format, random, chunkSize);
    if (output) output->grammarNames_ = true;
    return output;
}

utils::Result<utils::SecureBytes> WriteFormat(
    std::span<const EnvVar> vars, Format format,
    const std::function<utils::Result<void>(std::span<unsigned char>)>& random, std::size_t chunkSize) {
    auto output = FormatVariables(vars, format, random, chunkSize);
    if (!output) return std::unexpected(output.error());
    utils::SecureBytes whole;
    for (auto chunk = output->Next(); !chunk.empty(); chunk = output->Next())
        whole.insert(whole.end(), chunk.begin(), chunk.end());
    return whole;
}

}  // namespace envfile
