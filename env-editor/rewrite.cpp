// One change at a time over the text as it stands: the grammar finds the lines that set a
// name, and only those bytes are replaced or removed.
#include "rewrite.hpp"

#include <algorithm>
#include <vector>

#include "common/envfile/env_file.hpp"
#include "common/text/text.hpp"

namespace editing {
namespace {

// Whether "A=" + form reads back as exactly value.
bool readsBack(std::string_view form, std::string_view value) {
    SecretText line;
    line.reserve(form.size() + 3);
    line.append("A=").append(form).append("\n");
    auto vars = envfile::ParseEnvText(line);
    return vars && vars->size() == 1 && utils::AsText((*vars)[0].value) == value;
}

void append(utils::SecureBytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

Result<utils::SecureBytes> applyOne(std::string_view text, const Change& change, bool ignoreCase) {
    auto lines = envfile::ScanEnvText(text);
    if (!lines) return std::unexpected(lines.error());
    std::vector<const envfile::EnvLine*> matching;
    for (const auto& l : *lines)
        if (envfile::SameName(l.name, change.name, ignoreCase)) matching.push_back(&l);

    utils::SecureBytes out;
    out.reserve(text.size() + change.name.size() + 3 * change.value.size() + 8);
    if (change.kind == Change::Kind::Unset) {
        if (matching.empty()) return utils::Fail("variable not set: " + change.name);
        std::size_t from = 0;
        for (const auto* l : matching) append(out, text.substr(from, l->begin - from)), from = l->end;
        append(out, text.substr(from));
        return out;
    }
    const std::string_view value = utils::AsText(change.value);
    if (matching.empty()) {
        append(out, text);
        if (!text.empty() && !text.ends_with('\n')) append(out, "\n");
        append(out, change.name);
        append(out, "=");
        append(out, WriteValue(value, false));
        append(out, envfile::MostUsedLineEnd(text));
        return out;
    }
    // The earlier lines go; the last one takes the value where it stands.
    std::size_t from = 0;
    for (std::size_t i = 0; i + 1 < matching.size(); ++i)
        append(out, text.substr(from, matching[i]->begin - from)), from = matching[i]->end;
    const envfile::EnvLine& last = *matching.back();
    append(out, text.substr(from, last.nameBegin - from));
    append(out, change.name);
    append(out, text.substr(last.nameBegin + last.name.size(), last.valueBegin - last.nameBegin - last.name.size()));
    // What follows the value is blanks and a comment, which a bare value keeps apart only
    // where a blank comes first; else the value goes in quotes ("A= # c" is the value "# c"
    // to this reader and the dotenv readers, and after a closing quote a comment may
    // follow with no blank: "A='x'# c").
    const std::string_view after = text.substr(last.valueEnd, last.contentEnd - last.valueEnd);
    const bool commentFollows = !text::TrimLeadingWhiteSpace(after).empty();
    const bool blankFirst = !after.empty() && (after[0] == ' ' || after[0] == '\t');
    append(out, WriteValue(value, commentFollows && (value.empty() || !blankFirst)));
    append(out, text.substr(last.valueEnd));
    return out;
}

}  // namespace

namespace {

// A character that none of the readers (this one, the dotenv readers, a POSIX shell's
// assignment) treats specially outside quotes. Not "~": a shell expands it at the start
// and after a ":".
bool plainEverywhere(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:@+,=").find(c) != std::string_view::npos;
}

SecretText quotedIn(char quote, std::string_view value, bool escape) {
    SecretText out;
    out.reserve(2 * value.size() + 2);  // never grows: each byte takes at most two
    out += quote;
    for (char c : value) {
        if (escape && (c == '\\' || c == '"')) out += '\\';
        out += c;
    }
    out += quote;
    return out;
}

// The form this reader alone reads back, for a value that has no form every reader reads
// alike: bare where it reads back, else in single quotes, else in double quotes with the
// escapes of this grammar.
SecretText thisReadersForm(std::string_view value, bool quoted) {
    if (!quoted && readsBack(value, value)) return SecretText(value);
    SecretText single = quotedIn('\'', value, false);
    if (value.find('\'') == std::string_view::npos && readsBack(single, value)) return single;
    SecretText doubled;
    doubled.reserve(2 * value.size() + 2);  // never grows: each byte takes at most two
    doubled += '"';
    for (char c : value) {
        if (c == '\\' || c == '"')
            doubled += '\\', doubled += c;
        else if (c == '\n')
            doubled += "\\n";
        else if (c == '\r')
            doubled += "\\r";
        else if (c == '\t')
            doubled += "\\t";
        else
            doubled += c;
    }
    doubled += '"';
    return doubled;
}

}  // namespace

SecretText WriteValue(std::string_view value, bool quoted) {
    const auto has = [&](std::string_view part) { return value.find(part) != std::string_view::npos; };
    if (!quoted && std::all_of(value.begin(), value.end(), plainEverywhere)) return SecretText(value);
    // Single quotes: literal to a shell and to this reader; the dotenv readers still take
    // "\\" and "\'" as escapes and expand "${" there.
    // (A CR is never kept: python reads a lone one as a line feed.)
    if (!has("'") && !has("\\") && !has("${") && !has("\r")) {
        SecretText single = quotedIn('\'', value, false);
        if (readsBack(single, value)) return single;
    }
    // Double quotes: "\\" and "\"" the only escapes all read alike; no "$" or "`", which a
    // shell expands there; line ends as they are; no final backslash, whose "\\" before the
    // closing quote a dotenv reader takes for an escaped quote.
    if (!has("$") && !has("`") && !has("\r") && !value.ends_with('\\')) {
        SecretText doubled = quotedIn('"', value, true);
        if (readsBack(doubled, value)) return doubled;
    }
    return thisReadersForm(value, quoted);
}

Result<utils::SecureBytes> Rewrite(std::string_view text, std::span<const Change> changes, bool ignoreCase) {
    for (const Change& c : changes) {
        if (!envfile::IsEnvName(c.name)) return utils::Fail("invalid name: " + c.name);
        const std::string_view value = utils::AsText(c.value);
        if (text::FirstNotPrintable(value) != value.size())
            return utils::Fail("value of " + c.name + " is not printable");
    }
    utils::SecureBytes current(text.begin(), text.end());
    for (const Change& c : changes) {
        auto next = applyOne(utils::AsText(current), c, ignoreCase);
        if (!next) return std::unexpected(next.error());
        current = std::move(*next);
    }
    // Read back: the whole text by the grammar, and every name asked for has the value
    // asked for (its last line, read alone), or is gone.
    const std::string_view result = utils::AsText(current);
    auto lines = envfile::ScanEnvText(result);
    if (!lines) return std::unexpected(lines.error());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change& c = changes[i];
        const bool later = std::any_of(changes.begin() + static_cast<std::ptrdiff_t>(i) + 1, changes.end(),
                                       [&](const Change& o) { return envfile::SameName(o.name, c.name, ignoreCase); });
        if (later) continue;
        const envfile::EnvLine* last = nullptr;
        for (const auto& l : *lines)
            if (envfile::SameName(l.name, c.name, ignoreCase)) last = &l;
        bool ok = c.kind == Change::Kind::Unset && !last;
        if (c.kind == Change::Kind::Set && last) {
            auto vars = envfile::ParseEnvText(result.substr(last->begin, last->end - last->begin));
            ok = vars && vars->size() == 1 && utils::AsText((*vars)[0].value) == utils::AsText(c.value);
        }
        if (!ok) return utils::Fail("the changed env text does not read back as asked: nothing written");
    }
    return current;
}

}  // namespace editing
