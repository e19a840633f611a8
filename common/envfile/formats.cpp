// The writers of the --format outputs: one function per form, over the variables as the
// grammar read them.
#include "common/envfile/formats.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace envfile {
namespace {

constexpr std::array<std::pair<std::string_view, Format>, 6> kFormats = {{{"env", Format::Env},
                                                                          {"sh", Format::Sh},
                                                                          {"json", Format::Json},
                                                                          {"docker", Format::Docker},
                                                                          {"powershell", Format::PowerShell},
                                                                          {"github", Format::GitHub}}};

void append(utils::SecureBytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Room for the output of vars, where each variable adds fixed bytes besides its name and
// value, and grow(value) more: exact or an upper bound, so the output never grows.
template <class Grow>
utils::SecureBytes sized(std::span<const EnvVar> vars, std::size_t fixed, Grow grow) {
    std::size_t n = 8;
    for (const EnvVar& v : vars) n += v.name.size() + v.value.size() + fixed + grow(utils::AsText(v.value));
    utils::SecureBytes out;
    out.reserve(n);
    return out;
}
std::size_t times(std::string_view v, std::size_t k) { return k * v.size(); }
std::string_view text(const EnvVar& v) { return utils::AsText(v.value); }

bool shellName(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

utils::Result<utils::SecureBytes> sh(std::span<const EnvVar> vars) {
    for (const EnvVar& v : vars)
        if (!shellName(v.name)) return utils::Fail("name " + std::string(v.name) + " cannot be a shell variable");
    utils::SecureBytes out = sized(vars, 11, [](std::string_view v) {
        return 3 * static_cast<std::size_t>(std::count(v.begin(), v.end(), '\''));
    });
    for (const EnvVar& v : vars) {
        append(out, "export ");
        append(out, v.name);
        append(out, "='");
        // Runs without a quote go whole; each quote ends the string, stands escaped, reopens.
        std::string_view rest = text(v);
        for (auto q = rest.find('\''); q != std::string_view::npos; q = rest.find('\'')) {
            append(out, rest.substr(0, q));
            append(out, "'\\''");
            rest.remove_prefix(q + 1);
        }
        append(out, rest);
        append(out, "'\n");
    }
    return out;
}

void jsonString(utils::SecureBytes& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7f && c != '"' && c != '\\'; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A run of characters that stand as they are goes whole.
        std::size_t run = i;
        while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
        if (run > i) {
            append(out, s.substr(i, run - i));
            i = run;
            if (i == s.size()) break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            append(out, "\\n");
        } else if (c == '\r') {
            append(out, "\\r");
        } else if (c == '\t') {
            append(out, "\\t");
        } else if (c < 0x20 || c == 0x7f) {
            append(out, "\\u00");
            out.push_back(static_cast<unsigned char>(kHex[c >> 4]));
            out.push_back(static_cast<unsigned char>(kHex[c & 15]));
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

utils::Result<utils::SecureBytes> json(std::span<const EnvVar> vars) {
    utils::SecureBytes out = sized(vars, 12, [](std::string_view v) {
        std::size_t n = 0;
        for (char ch : v) {
            const auto c = static_cast<unsigned char>(ch);
            n += c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' ? 1 : c < 0x20 || c == 0x7f ? 5 : 0;
        }
        return n;
    });
    out.push_back('{');
    for (std::size_t i = 0; i < vars.size(); ++i) {
        append(out, i == 0 ? "\n  " : ",\n  ");
        jsonString(out, vars[i].name);
        append(out, ": ");
        jsonString(out, text(vars[i]));
    }
    append(out, vars.empty() ? "}\n" : "\n}\n");
    return out;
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
    utils::SecureBytes out = sized(vars, 2, [](std::string_view) { return std::size_t{0}; });
    for (const EnvVar& v : vars) {
        append(out, v.name);
        out.push_back('=');
        append(out, text(v));
        out.push_back('\n');
    }
    return out;
}

utils::Result<utils::SecureBytes> powershell(std::span<const EnvVar> vars) {
    utils::SecureBytes out = sized(vars, 14, [](std::string_view v) { return times(v, 13); });
    for (const EnvVar& v : vars) {
        const bool plain = v.name.find_first_of(".-") == std::string::npos;
        append(out, plain ? "$env:" : "${env:");
        append(out, v.name);
        append(out, plain ? " = '" : "} = '");
        const std::string_view value = text(v);
        for (std::size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (c == '\n' || c == '\r') {
                append(out, c == '\n' ? "' + \"`n\" + '" : "' + \"`r\" + '");
                continue;
            }
            // The single quotes of the language: ' and U+2018 to U+201B (E2 80 98 to 9B).
            const bool curly = c == '\xE2' && i + 2 < value.size() && value[i + 1] == '\x80' &&
                               value[i + 2] >= '\x98' && value[i + 2] <= '\x9B';
            if (c == '\'') {
                append(out, "''");
            } else if (curly) {
                append(out, value.substr(i, 3));
                append(out, value.substr(i, 3));
                i += 2;
            } else {
                out.push_back(static_cast<unsigned char>(c));
            }
        }
        append(out, "'\n");
    }
    return out;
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
    utils::SecureBytes out = sized(vars, 2 * delimiter.size() + 5, [](std::string_view) { return std::size_t{0}; });
    for (const EnvVar& v : vars) {
        append(out, v.name);
        append(out, "<<");
        append(out, delimiter);
        append(out, "\n");
        append(out, text(v));
        append(out, "\n" + delimiter + "\n");
    }
    return out;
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
