// Conflicts resolved by taking a side: the text's conflicts found by the grammar's lines
// (a marker inside a quoted value is a value's), each replaced by the side chosen.
#include "take.hpp"

#include <algorithm>
#include <optional>

#include "common/envfile/env_file.hpp"

namespace editing {
namespace {

// A conflict: where it starts and ends (its first marker line, after its last), where each
// side's lines are, and the variables of both sides.
struct Conflict {
    std::size_t begin = 0, end = 0;
    std::size_t oursBegin = 0, oursEnd = 0, theirsBegin = 0, theirsEnd = 0;
    std::vector<std::string_view> names;
};

std::optional<std::vector<Conflict>> conflictsOf(std::string_view text) {
    auto lines = envfile::ScanEnvText(text, envfile::Markers::AsLines);
    if (!lines) return std::nullopt;
    std::vector<Conflict> conflicts;
    enum class In { Outside, Ours, Theirs } in = In::Outside;
    Conflict current;
    envfile::ForEachLineOf(
        text, *lines,
        [&](std::size_t at, std::string_view line, std::size_t next) {
            // (A merge keeps ours' byte-order mark before a conflict at its start.)
            if (at == 0 && line.starts_with(envfile::kByteOrderMark)) {
                line.remove_prefix(envfile::kByteOrderMark.size());
                at = envfile::kByteOrderMark.size();
            }
            if (!envfile::IsMarkerLine(line)) return;
            if (line[0] == '<') {
                current = Conflict{at, 0, next, 0, 0, 0, {}};
                in = In::Ours;
            } else if (line[0] == '=' && in == In::Ours) {
                current.oursEnd = at;
                current.theirsBegin = next;
                in = In::Theirs;
            } else if (line[0] == '>' && in == In::Theirs) {
                current.theirsEnd = at;
                current.end = next;
                conflicts.push_back(std::move(current));
                in = In::Outside;
            }
        },
        [&](const envfile::EnvLine& l) {
            if (in == In::Outside) return;
            if (std::find(current.names.begin(), current.names.end(), l.name) == current.names.end())
                current.names.push_back(l.name);
        });
    return conflicts;
}

bool named(std::span<const std::string> names, std::string_view name, bool ignoreCase) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return envfile::SameName(n, name, ignoreCase); });
}

// The side a conflict takes, if any.
std::optional<Take::Side> sideOf(const Conflict& c, std::span<const Take> takes, std::span<const std::string> changed,
                                 bool ignoreCase) {
    std::optional<Take::Side> all, some;
    for (const Take& t : takes) {
        if (t.names.empty()) {
            all = t.side;
            continue;
        }
        if (!c.names.empty() && std::all_of(c.names.begin(), c.names.end(),
                                            [&](std::string_view n) { return named(t.names, n, ignoreCase); }))
            some = t.side;
    }
    if (some) return some;
    if (all) return all;
    if (std::any_of(c.names.begin(), c.names.end(), [&](std::string_view n) { return named(changed, n, ignoreCase); }))
        return Take::Side::Ours;
    return std::nullopt;
}

}  // namespace

utils::Result<Take> TakeOf(std::string_view value) {
    const auto colon = value.find(':');
    const std::string_view side = value.substr(0, colon);
    Take take{side == "theirs" ? Take::Side::Theirs : Take::Side::Ours, {}};
    bool good = side == "ours" || side == "theirs";
    if (good && colon != std::string_view::npos) {
        for (std::string_view rest = value.substr(colon + 1);;) {
            const auto comma = rest.find(',');
            const std::string_view name = rest.substr(0, comma);
            good = good && envfile::IsEnvName(name);
            take.names.emplace_back(name);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!good)
        return utils::Fail("unknown take: " + std::string(value) + " (ours, theirs, ours:NAME,..., theirs:NAME,...)");
    return take;
}

std::optional<utils::SecureBytes> ResolveConflicts(std::string_view text, std::span<const Take> takes,
                                                   std::span<const std::string> changed, bool ignoreCase) {
    const auto conflicts = conflictsOf(text);
    if (!conflicts || conflicts->empty()) return std::nullopt;
    utils::SecureBytes out;
    out.reserve(text.size());
    const auto put = [&](std::size_t from, std::size_t to) {
        out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(from),
                   text.begin() + static_cast<std::ptrdiff_t>(to));
    };
    std::size_t from = 0;
    for (const Conflict& c : *conflicts) {
        put(from, c.begin);
        const auto side = sideOf(c, takes, changed, ignoreCase);
        if (!side)
            put(c.begin, c.end);
        else if (*side == Take::Side::Ours)
            put(c.oursBegin, c.oursEnd);
        else
            put(c.theirsBegin, c.theirsEnd);
        from = c.end;
    }
    put(from, text.size());
    return out;
}

}  // namespace editing
