// The writers of the --format outputs: one function per form, over the variables as the
// grammar read them.
#include "common/envfile/formats.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace envfile {
namespace {

constexpr std::array<std::pair<std::string_view, Format>, 6> kFormats = {{{"env", Format::Env},
                                                                          {"sh", Format::Sh},
                                                                          {"json", Format::Json},
                                                                          {"docker", Format::Docker},
                                                                          {"powershell", Format::PowerShell},
                                                                          {"github", Format::GitHub}}};

// The output, written into room sized once from an upper bound of its length (so that
// it never grows, and each piece is one copy), then cut to what was written.
class Output {
public:
    explicit Output(std::size_t bound) { bytes_.resize(bound); }
    void put(std::string_view s) {
        std::memcpy(bytes_.data() + used_, s.data(), s.size());
        used_ += s.size();
    }
    void put(unsigned char c) { bytes_[used_++] = c; }
    utils::SecureBytes done() && {
        bytes_.resize(used_);
        return std::move(bytes_);
    }

private:
    utils::SecureBytes bytes_;
    std::size_t used_ = 0;
};

// Room for the output of vars, where each variable adds fixed bytes besides its name and
// value, and grow(value) more: exact or an upper bound.
template <class Grow>
Output sized(std::span<const EnvVar> vars, std::size_t fixed, Grow grow) {
    std::size_t n = 8;
    for (const EnvVar& v : vars) n += v.name.size() + v.value.size() + fixed + grow(utils::AsText(v.value));
    return Output(n);
}
// How many times c occurs in s.
std::size_t occurrences(std::string_view s, char c) {
    std::size_t n = 0;
    for (auto at = s.find(c); at != std::string_view::npos; at = s.find(c, at + 1)) ++n;
    return n;
}
std::size_t times(std::string_view v, std::size_t k) { return k * v.size(); }
std::string_view text(const EnvVar& v) { return utils::AsText(v.value); }

// A name of the grammar that is a shell variable too: one without "." and "-".
bool shellName(std::string_view name) {
    return IsEnvName(name) && std::none_of(name.begin(), name.end(), [](char c) { return c == '.' || c == '-'; });
}

utils::Result<utils::SecureBytes> sh(std::span<const EnvVar> vars) {
    for (const EnvVar& v : vars)
        if (!shellName(v.name)) return utils::Fail("name " + std::string(v.name) + " cannot be a shell variable");
    Output out = sized(vars, 11, [](std::string_view v) { return 3 * occurrences(v, '\''); });
    for (const EnvVar& v : vars) {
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
    return std::move(out).done();
}

void jsonString(Output& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.put('"');
    auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7f && c != '"' && c != '\\'; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A run of characters that stand as they are goes whole.
        std::size_t run = i;
        while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
        if (run > i) {
            out.put(s.substr(i, run - i));
            i = run;
            if (i == s.size()) break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out.put('\\');
            out.put(c);
        } else if (c == '\n') {
            out.put("\\n");
        } else if (c == '\r') {
            out.put("\\r");
        } else if (c == '\t') {
            out.put("\\t");
        } else if (c < 0x20 || c == 0x7f) {
            out.put("\\u00");
            out.put(static_cast<unsigned char>(kHex[c >> 4]));
            out.put(static_cast<unsigned char>(kHex[c & 15]));
        } else {
            out.put(c);
        }
    }
    out.put('"');
}

utils::Result<utils::SecureBytes> json(std::span<const EnvVar> vars) {
    Output out = sized(vars, 12, [](std::string_view v) {
        std::size_t n = 0;
        for (char ch : v) {
            const auto c = static_cast<unsigned char>(ch);
            n += c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' ? 1 : c < 0x20 || c == 0x7f ? 5 : 0;
        }
        return n;
    });
    out.put('{');
    for (std::size_t i = 0; i < vars.size(); ++i) {
        out.put(i == 0 ? "\n  " : ",\n  ");
        jsonString(out, vars[i].name);
        out.put(": ");
        jsonString(out, text(vars[i]));
    }
    out.put(vars.empty() ? "}\n" : "\n}\n");
    return std::move(out).done();
}

utils::Result<utils::SecureBytes> docker(std::span<const EnvVar> vars) {
    constexpr std::size_t kLongestLine = 64 * 1024;  // the reader's buffer
    for (const EnvVar& v : vars) {
        const std::string_view value = text(v);
        const std::string why = value.find_first_of("\r\n") != std::string_view::npos ? "holds a line end"
                                : value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]
                                    ? "starts and ends with a quote"
                                    : "";
        if (!why.empty())
            return utils::Fail("value of " + std::string(v.name) + " " + why + ": --format docker cannot carry it");
        if (v.name.size() + 1 + value.size() > kLongestLine)
            return utils::Fail("the line of " + std::string(v.name) +
                               " is longer than 64 KiB: --format docker cannot carry it");
    }
    Output out = sized(vars, 2, [](std::string_view) { return std::size_t{0}; });
    for (const EnvVar& v : vars) {
        out.put(v.name);
        out.put('=');
        out.put(text(v));
        out.put('\n');
    }
    return std::move(out).done();
}

utils::Result<utils::SecureBytes> powershell(std::span<const EnvVar> vars) {
    Output out = sized(vars, 14, [](std::string_view v) { return times(v, 13); });
    for (const EnvVar& v : vars) {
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
            const bool curly = c == '\xE2' && i + 2 < value.size() && value[i + 1] == '\x80' &&
                               value[i + 2] >= '\x98' && value[i + 2] <= '\x9B';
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
    return std::move(out).done();
}

utils::Result<utils::SecureBytes> github(std::span<const EnvVar> vars,
                                         const std::function<utils::Result<void>(std::span<unsigned char>)>& random) {
    for (const EnvVar& v : vars)
        if (v.name == "NODE_OPTIONS") return utils::Fail("NODE_OPTIONS cannot be set through GITHUB_ENV");
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string delimiter;
    for (bool unused = false; !unused;) {
        unsigned char bytes[24];
        if (auto r = random(bytes); !r) return std::unexpected(r.error());
        delimiter = "EOF_";
        for (unsigned char b : bytes) delimiter += kLetters[b % (sizeof kLetters - 1)];
        unused = std::none_of(vars.begin(), vars.end(),
                              [&](const EnvVar& v) { return text(v).find(delimiter) != std::string_view::npos; });
    }
    Output out = sized(vars, 2 * delimiter.size() + 5, [](std::string_view) { return std::size_t{0}; });
    for (const EnvVar& v : vars) {
        out.put(v.name);
        out.put("<<");
        out.put(delimiter);
        out.put("\n");
        out.put(text(v));
        out.put("\n" + delimiter + "\n");
    }
    return std::move(out).done();
}

}  // namespace

std::optional<Format> FormatNamed(std::string_view name) {
    for (const auto& [n, f] : kFormats)
        if (n == name) return f;
    return std::nullopt;
}

std::string UnknownFormat(std::string_view name) {
    return "unknown format: " + std::string(name) + " (env, sh, json, docker, powershell, github)";
}

utils::Result<utils::SecureBytes> WriteFormat(
    std::span<const EnvVar> vars, Format format,
    const std::function<utils::Result<void>(std::span<unsigned char>)>& random) {
    switch (format) {
        case Format::Sh:
            return sh(vars);
        case Format::Json:
            return json(vars);
        case Format::Docker:
            return docker(vars);
        case Format::PowerShell:
            return powershell(vars);
        case Format::GitHub:
            return github(vars, random);
        case Format::Env:
            break;
    }
    return utils::Fail("the env format is the text as it is");
}

}  // namespace envfile
