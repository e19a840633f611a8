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

// The variables read so far, found by name: a few are looked up one by one; once there are
// many, through a hash table over the names as they stand in the text (views that stay
// valid while the variables grow).
class NameIndex {
public:
    explicit NameIndex(bool ignoreCase)
        : ignoreCase_(ignoreCase), index_(kFew, NameHash{ignoreCase}, NameEqual{ignoreCase}) {}

    // Sets name to value: the variable of that name takes it (and, without case, the
    // spelling given), or a new variable comes last.
    void set(std::vector<EnvVar>& vars, std::string_view name, utils::SecureBytes&& value) {
        if (auto at = find(vars, name)) {
            vars[*at].value = std::move(value);
            if (ignoreCase_ && vars[*at].name != name) vars[*at].name = name;
            return;
        }
        vars.push_back(EnvVar{std::string(name), std::move(value)});
        spelled_.push_back(name);
        if (!index_.empty()) index_.emplace(name, vars.size() - 1);
    }

private:
    static constexpr std::size_t kFew = 16;

    std::optional<std::size_t> find(const std::vector<EnvVar>& vars, std::string_view name) {
        if (vars.size() <= kFew) {
            for (std::size_t i = 0; i < vars.size(); ++i)
                if (SameName(vars[i].name, name, ignoreCase_)) return i;
            return std::nullopt;
        }
        if (index_.empty())
            for (std::size_t i = 0; i < spelled_.size(); ++i) index_.emplace(spelled_[i], i);
        auto it = index_.find(name);
        return it == index_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }

    bool ignoreCase_;
    std::vector<std::string_view> spelled_;
    std::unordered_map<std::string_view, std::size_t, NameHash, NameEqual> index_;
};

// A value without quotes up to its comment: the first "#" that follows a blank (space or
// tab) starts one, as a POSIX shell and the dotenv readers read it; a "#" elsewhere
// ("URL=https://x/#top", "A=#x") is part of the value.
std::string_view bareValue(std::string_view rest) {
    for (std::size_t i = 1; i < rest.size(); ++i)
        if (rest[i] == '#' && (rest[i - 1] == ' ' || rest[i - 1] == '\t')) return rest.substr(0, i);
    return rest;
}

// Where a quoted value ended: the offset of its closing quote and the line it is on.
struct QuotedEnd {
    std::size_t closingQuote;
    std::size_t line;
};

// The quoted value whose opening quote is at offset open of text, on line lineNo: in
// single quotes as it stands, in double quotes with the escapes \\, \", \n, \r and \t; a
// CR before an LF inside is dropped. Its bytes go to value when build.
Result<QuotedEnd> readQuoted(std::string_view text, std::size_t open, std::size_t lineNo, bool build,
                             utils::SecureBytes& value) {
    const char quote = text[open];
    std::size_t q = open + 1;
    std::size_t at = lineNo;  // the line the scan is on
    for (;;) {
        if (q >= text.size()) return lineError(lineNo, "unterminated quote");
        const char c = text[q];
        if (c == '\r' && q + 1 < text.size() && text[q + 1] == '\n') {
            ++q;
            continue;
        }
        if (c == quote) return QuotedEnd{q, at};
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
}

// The one reading of the grammar, line by line: the variables (when build) and the
// places of the lines that set them (when lines is given).
Result<std::vector<EnvVar>> parse(std::string_view text, bool ignoreCase, std::vector<EnvLine>* lines, bool build) {
    std::vector<EnvVar> vars;
    NameIndex index(ignoreCase);
    const auto offset = [&](std::string_view part) { return static_cast<std::size_t>(part.data() - text.data()); };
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
        std::size_t valueEnd;
        if (!rest.empty() && (rest[0] == '\'' || rest[0] == '"')) {
            auto quoted = readQuoted(text, offset(rest), lineNo, build, value);
            if (!quoted) return std::unexpected(quoted.error());
            if (!afterQuoteAllowed(lineAt(text, quoted->closingQuote + 1, end)))
                return lineError(quoted->line, "text after closing quote");
            next = end + 1, nextLine = quoted->line + 1;
            valueEnd = quoted->closingQuote + 1;
        } else {
            const std::string_view v = text::TrimWhiteSpace(bareValue(rest));
            if (build) value.assign(v.begin(), v.end());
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
        if (build) index.set(vars, name, std::move(value));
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
