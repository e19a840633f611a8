// One pass over the env text, line by line; a quoted value may run over several lines.
#include "common/envfile/env_file.hpp"

#include <optional>
#include <unordered_map>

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

// The index of the names, with case or without.
struct NameHash {
    bool ignoreCase;
    std::size_t operator()(std::string_view name) const {
        std::size_t h = 14695981039346656037ull;
        for (char c : name)
            h = (h ^ static_cast<unsigned char>(ignoreCase ? text::AsciiUpper(c) : c)) * 1099511628211ull;
        return h;
    }
};
struct NameEqual {
    bool ignoreCase;
    bool operator()(std::string_view a, std::string_view b) const;
};

bool afterQuoteAllowed(std::string_view rest) {
    rest = text::TrimLeadingWhiteSpace(rest);
    return rest.empty() || rest[0] == '#';
}

}  // namespace

bool NameEqual::operator()(std::string_view a, std::string_view b) const { return SameName(a, b, ignoreCase); }

bool IsEnvName(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-'))
            return false;
    return true;
}

bool SameName(std::string_view a, std::string_view b, bool ignoreCase) {
    return ignoreCase ? text::EqualWithoutAsciiCase(a, b) : a == b;
}

namespace {

// The one reading of the grammar: the variables (when build) and the lines (when asked).
Result<std::vector<EnvVar>> parse(std::string_view text, bool ignoreCase, std::vector<EnvLine>* lines, bool build) {
    std::vector<EnvVar> vars;
    // A few names are looked up one by one; once there are many, through a hash table
    // over the names as they stand in the text (views that stay valid while vars grows).
    constexpr std::size_t kFew = 16;
    std::vector<std::string_view> spelled;
    std::unordered_map<std::string_view, std::size_t, NameHash, NameEqual> index(kFew, NameHash{ignoreCase},
                                                                                 NameEqual{ignoreCase});
    auto indexOf = [&](std::string_view name) -> std::optional<std::size_t> {
        if (vars.size() <= kFew) {
            for (std::size_t i = 0; i < vars.size(); ++i)
                if (SameName(vars[i].name, name, ignoreCase)) return i;
            return std::nullopt;
        }
        if (index.empty())
            for (std::size_t i = 0; i < spelled.size(); ++i) index.emplace(spelled[i], i);
        auto it = index.find(name);
        return it == index.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    };
    std::size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    std::size_t lineNo = 1;
    while (pos < text.size()) {
        std::size_t end;
        std::string_view t = text::TrimLeadingWhiteSpace(lineAt(text, pos, end));
        std::size_t next = end + 1, nextLine = lineNo + 1;
        if (t.empty() || t[0] == '#') {
            pos = next, lineNo = nextLine;
            continue;
        }
        if (t.starts_with("export") && t.size() > 6 && (t[6] == ' ' || t[6] == '\t')) {
            t.remove_prefix(6);
            while (!t.empty() && (t[0] == ' ' || t[0] == '\t')) t.remove_prefix(1);
        }
        const auto eq = t.find('=');
        if (eq == std::string_view::npos) return lineError(lineNo, "missing \"=\"");
        const std::string_view name = text::TrimWhiteSpace(t.substr(0, eq));
        if (!IsEnvName(name)) return lineError(lineNo, "invalid name");
        const std::string_view rest = text::TrimLeadingWhiteSpace(t.substr(eq + 1));

        utils::SecureBytes value;
        std::size_t closingQuote = std::string_view::npos;
        if (!rest.empty() && (rest[0] == '\'' || rest[0] == '"')) {
            const char quote = rest[0];
            std::size_t q = static_cast<std::size_t>(rest.data() - text.data()) + 1;
            std::size_t at = lineNo;  // the line the scan is on
            for (;;) {
                if (q >= text.size()) return lineError(lineNo, "unterminated quote");
                char c = text[q];
                if (c == '\r' && q + 1 < text.size() && text[q + 1] == '\n') {
                    ++q;
                    continue;
                }
                if (c == quote) break;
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
                        if (build) value.push_back(static_cast<unsigned char>(escaped));
                        q += 2;
                        continue;
                    }
                }
                if (build) value.push_back(static_cast<unsigned char>(c));
                ++q;
            }
            std::string_view after = lineAt(text, q + 1, end);
            if (!afterQuoteAllowed(after)) return lineError(at, "text after closing quote");
            next = end + 1, nextLine = at + 1;
            if (lines) closingQuote = q;
        } else if (build) {
            const std::string_view v = text::TrimWhiteSpace(rest);
            value.assign(v.begin(), v.end());
        }

        if (lines) {
            const auto offset = [&](std::string_view part) {
                return static_cast<std::size_t>(part.data() - text.data());
            };
            EnvLine line;
            line.name = name;
            line.begin = pos;
            line.end = std::min(next, text.size());
            line.nameBegin = offset(name);
            line.valueBegin = offset(rest);
            line.valueEnd = closingQuote != std::string_view::npos ? closingQuote + 1
                                                                   : offset(rest) + text::TrimWhiteSpace(rest).size();
            // What follows the value on its last line, before the line end: blanks and a comment.
            line.contentEnd = end < text.size() && end > 0 && text[end - 1] == '\r' ? end - 1 : end;
            lines->push_back(line);
        }
        if (!build) {
            pos = next, lineNo = nextLine;
            continue;
        }
        if (auto at = indexOf(name)) {
            vars[*at].value = std::move(value);
            if (ignoreCase && vars[*at].name != name) vars[*at].name = name;
        } else {
            vars.push_back(EnvVar{std::string(name), std::move(value)});
            spelled.push_back(name);
            if (!index.empty()) index.emplace(name, vars.size() - 1);
        }
        pos = next, lineNo = nextLine;
    }
    return vars;
}

}  // namespace

Result<std::vector<EnvVar>> ParseEnvText(std::string_view text, bool ignoreCase, std::vector<EnvLine>* lines) {
    return parse(text, ignoreCase, lines, true);
}

Result<std::vector<EnvLine>> ScanEnvText(std::string_view text) {
    std::vector<EnvLine> lines;
    if (auto r = parse(text, false, &lines, false); !r) return std::unexpected(r.error());
    return lines;
}

}  // namespace envfile
