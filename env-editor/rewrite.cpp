// One change at a time over the text as it stands: the grammar finds the lines that set a
// name, and only those bytes are replaced or removed.
#include "rewrite.hpp"

#include <algorithm>
#include <vector>

#include "common/envfile/env_file.hpp"
#include "common/envfile/write_value.hpp"
#include "common/text/text.hpp"

namespace editing {
namespace {

void append(utils::SecureBytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

Result<utils::SecureBytes> applyOne(std::string_view text, const Change& change, bool ignoreCase,
                                    envfile::Markers markers) {
    auto lines = envfile::ScanEnvText(text, markers);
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
        append(out, envfile::WriteValue(value, false));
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
    append(out, envfile::WriteValue(value, commentFollows && (value.empty() || !blankFirst)));
    append(out, text.substr(last.valueEnd));
    return out;
}

}  // namespace

Result<utils::SecureBytes> Rewrite(std::string_view text, std::span<const Change> changes, bool ignoreCase,
                                   envfile::Markers markers) {
    for (const Change& c : changes) {
        if (!envfile::IsEnvName(c.name)) return utils::Fail("invalid name: " + c.name);
        const std::string_view value = utils::AsText(c.value);
        if (text::FirstNotPrintable(value) != value.size())
            return utils::Fail("value of " + c.name + " is not printable");
    }
    // The first change reads the text where it is (a large text is not copied first).
    utils::SecureBytes current;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        auto next = applyOne(i == 0 ? text : utils::AsText(current), changes[i], ignoreCase, markers);
        if (!next) return std::unexpected(next.error());
        current = std::move(*next);
    }
    if (changes.empty()) current.assign(text.begin(), text.end());
    // Read back: the whole text by the grammar, and every name asked for has the value
    // asked for (its last line, read alone), or is gone.
    const std::string_view result = utils::AsText(current);
    auto lines = envfile::ScanEnvText(result, markers);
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
