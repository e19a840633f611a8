// Readers of the --format outputs by each format's own documented rule, for the tests and
// the fuzz target: what a tool that reads the form would make of it. Header-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace format_readers {

using Vars = std::vector<std::pair<std::string, std::string>>;

// docker run --env-file: one NAME=value per line, split at the first "=", the value as it
// stands; blank lines and lines starting with "#" skipped.
inline std::optional<Vars> Docker(std::string_view text) {
    Vars out;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        out.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    return out;
}

// The runner's environment file: NAME<<DELIMITER, the value's lines, a line that is the
// delimiter.
inline std::optional<Vars> GitHub(std::string_view text) {
    Vars out;
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto mark = lines[i].find("<<");
        if (mark == std::string_view::npos) return std::nullopt;
        const std::string_view name = lines[i].substr(0, mark), delimiter = lines[i].substr(mark + 2);
        std::string value;
        bool closed = false;
        for (bool first = true; ++i < lines.size(); first = false) {
            if (lines[i] == delimiter) {
                closed = true;
                break;
            }
            if (!first) value += '\n';
            value += lines[i];
        }
        if (!closed) return std::nullopt;
        out.emplace_back(std::string(name), value);
    }
    return out;
}

// PowerShell: "$env:NAME = " or "${env:NAME} = ", then 'single-quoted' strings (a doubled
// single quote, ' or one of U+2018 to U+201B, is one) and "`n" or "`r" joined by " + ".
inline std::optional<Vars> PowerShell(std::string_view text) {
    auto isQuote = [](std::string_view s, std::size_t i) -> std::size_t {
        if (s[i] == '\'') return 1;
        if (i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' && s[i + 2] >= '\x98' && s[i + 2] <= '\x9B')
            return 3;
        return 0;
    };
    Vars out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::string name;
        if (text.substr(i).starts_with("${env:")) {
            const auto close = text.find('}', i);
            if (close == std::string_view::npos) return std::nullopt;
            name = std::string(text.substr(i + 6, close - i - 6));
            i = close + 1;
        } else if (text.substr(i).starts_with("$env:")) {
            const auto space = text.find(' ', i);
            if (space == std::string_view::npos) return std::nullopt;
            name = std::string(text.substr(i + 5, space - i - 5));
            i = space;
        } else {
            return std::nullopt;
        }
        if (!text.substr(i).starts_with(" = ")) return std::nullopt;
        i += 3;
        std::string value;
        for (;;) {
            if (text.substr(i).starts_with("\"`n\"")) {
                value += '\n', i += 4;
            } else if (text.substr(i).starts_with("\"`r\"")) {
                value += '\r', i += 4;
            } else if (i < text.size() && isQuote(text, i)) {
                i += isQuote(text, i);
                for (;;) {
                    if (i >= text.size()) return std::nullopt;
                    if (const std::size_t q = isQuote(text, i)) {
                        if (i + q < text.size() && isQuote(text, i + q)) {
                            value += text.substr(i, q);  // doubled: one
                            i += q + isQuote(text, i + q);
                            continue;
                        }
                        i += q;
                        break;
                    }
                    value += text[i++];
                }
            } else {
                return std::nullopt;
            }
            if (text.substr(i).starts_with(" + ")) {
                i += 3;
                continue;
            }
            if (i < text.size() && text[i] == '\n') {
                ++i;
                break;
            }
            return std::nullopt;
        }
        out.emplace_back(name, value);
    }
    return out;
}

}  // namespace format_readers
