// The env-file grammar, shared by every program that reads or rewrites an env text: what
// a text sets, as plain functions over its bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/utils/error.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/envfile/names.hpp"

namespace envfile {

using utils::Result;

// A variable: its name and its value, as views (into the text read, or into storage of
// the EnvVars that holds it).
struct EnvVar {
    std::string_view name;
    std::span<const unsigned char> value;
};

// The variables of a text, each name once: views into that text, and for a value whose
// bytes differ from how it is written (escapes, a line end inside double quotes) into the
// wiping storage held here. Valid while the text is, and this (moves keep it valid).
class EnvVars {
public:
    std::size_t size() const { return vars_.size(); }
    bool empty() const { return vars_.empty(); }
    const EnvVar& operator[](std::size_t i) const { return vars_[i]; }
    auto begin() const { return vars_.begin(); }
    auto end() const { return vars_.end(); }
    operator std::span<const EnvVar>() const { return vars_; }
    // Whether every name is a shell variable's name too: none holds "." or "-".
    bool ShellNames() const { return shellNames_; }

private:
    friend class EnvReader;
    Variables vars_;
    utils::SecureBytes decoded_;
    bool shellNames_ = true;
};

// The variables of an env text, each name once in the order of its first line, with
// the value of its last line; "env text line N: REASON" on the first line that breaks
// the grammar. No message shows a value or the text of a line. With ignoreCase (names
// in a Windows environment) names that differ only in ASCII case are one name, in the
// place of its first line with the spelling and the value of its last.
//
// lines, when given, receives every line that sets a variable, in the text's order.
//
// A merge's conflict marker line (seven or more "<", "=" or ">" at the start of a line,
// outside a quoted value) is "env text line N: merge conflict marker", unless markers is
// AsLines: then it is a line that sets nothing, as a comment (a merge's base may hold them).
enum class Markers { Refused, AsLines };
struct EnvLine;
Result<EnvVars> ParseEnvText(std::string_view text, bool ignoreCase = false, std::vector<EnvLine>* lines = nullptr,
                             Markers markers = Markers::Refused);

// Where a line that sets a variable stands in its text (offsets into it): the whole of it
// from its first byte to after its line end (a quoted value's lines included), the name,
// the value as written (quotes included), and the end of its content before the line end
// (what lies between the value's end and it is blanks and a comment).
struct EnvLine {
    std::string_view name;
    std::size_t begin = 0, end = 0;
    std::size_t nameBegin = 0;
    std::size_t valueBegin = 0, valueEnd = 0;
    std::size_t contentEnd = 0;
};

// The lines of an env text that set a variable, in order, read by the same grammar but
// without making their values (for a rewrite of some of them); its errors as above.
Result<std::vector<EnvLine>> ScanEnvText(std::string_view text, Markers markers = Markers::Refused);

// Whether line (without its line end) is a merge's conflict marker line.
bool IsMarkerLine(std::string_view line);

// The byte-order mark that a text may start with (the grammar skips it).
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Walks a text line by line with the variables' lines that ScanEnvText found in it: each
// line that sets no variable (a comment, a blank, a merge's marker line) goes to other as
// (its offset, its content without the line end and a CR before it, the offset after
// it), each variable's line (a quoted value's lines together) to variable, in order.
template <class Other, class Variable>
void ForEachLineOf(std::string_view text, std::span<const EnvLine> lines, Other other, Variable variable) {
    const auto between = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to;) {
            const std::size_t end = std::min(text.find('\n', at), to);
            std::string_view line = text.substr(at, end - at);
            if (line.ends_with('\r')) line.remove_suffix(1);
            const std::size_t next = end < to ? end + 1 : to;
            other(at, line, next);
            at = next;
        }
    };
    std::size_t from = 0;
    for (const EnvLine& l : lines) {
        between(from, l.begin);
        variable(l);
        from = l.end;
    }
    between(from, text.size());
}

// What a text's merge conflict markers stand around, in the text's order, once each: the
// names of the variables between a "<<<<<<<" and a ">>>>>>>" line, and for a conflict of
// comment lines alone "comment lines before NAME" (the next variable) or "comment lines at
// the end", as the merge names them; none when the text holds no marker line (or does not
// read by the grammar).
std::optional<std::vector<std::string>> ConflictsIn(std::string_view text);

// What conflicts, as a message lists it: "DB_HOST, API_TOKEN".
std::string Listed(const std::vector<std::string>& conflicts);

// The line end that a text's lines mostly use: "\r\n" or "\n" (also for a text without one).
std::string_view MostUsedLineEnd(std::string_view text);

// Whether name is a variable name of the grammar: ASCII letters, digits, "_", "." and
// "-", not starting with a digit.
bool IsEnvName(std::string_view name);

}  // namespace envfile
