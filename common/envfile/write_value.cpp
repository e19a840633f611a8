// A value's written form: the first that every reader at hand reads back as the value,
// tried by reading it back with this grammar.
#include "common/envfile/write_value.hpp"

#include <algorithm>

#include "common/envfile/env_file.hpp"

namespace envfile {
namespace {

// Whether "A=" + form reads back as exactly value.
bool readsBack(std::string_view form, std::string_view value) {
    SecretText line;
    line.reserve(form.size() + 3);
    line.append("A=").append(form).append("\n");
    auto vars = envfile::ParseEnvText(line);
    return vars && vars->size() == 1 && utils::AsText((*vars)[0].value) == value;
}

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

}  // namespace envfile
