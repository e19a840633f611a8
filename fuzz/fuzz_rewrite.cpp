// The -s/-u rewriter on random env texts with random names and values (the text up to a
// NUL, then changes separated by 0x01: "S" or "U", a name, 0x02, a value): a rewrite that
// succeeds reads back with every value asked for and no name removed, and every line that
// no change names stands in it unchanged, in its order; one that fails says why in one of
// its messages.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/envfile/env_file.hpp"
#include "rewrite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    const bool ignoreCase = data[0] & 1;
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto nul = in.find('\0');
    const std::string_view text = in.substr(0, nul);
    std::vector<editing::Change> changes;
    for (std::string_view rest = nul == std::string_view::npos ? "" : in.substr(nul + 1); !rest.empty();) {
        const std::string_view item = rest.substr(0, rest.find('\x01'));
        rest.remove_prefix(std::min(rest.size(), item.size() + 1));
        if (item.empty()) continue;
        const auto sep = item.find('\x02');
        const std::string name(item.substr(1, sep == std::string_view::npos ? std::string_view::npos : sep - 1));
        const std::string_view value = sep == std::string_view::npos ? "" : item.substr(sep + 1);
        changes.push_back({item[0] == 'U' ? editing::Change::Kind::Unset : editing::Change::Kind::Set, name,
                           utils::SecureBytes(value.begin(), value.end())});
    }
    auto r = editing::Rewrite(text, changes, ignoreCase);
    if (!r) {
        const std::string& m = r.error().message;
        if (!m.starts_with("invalid name: ") && !m.starts_with("value of ") && !m.starts_with("variable not set: ") &&
            !m.starts_with("env text line "))
            std::abort();
        return 0;
    }
    const std::string_view out = utils::AsText(*r);
    auto vars = envfile::ParseEnvText(out, ignoreCase);
    if (!vars) std::abort();
    auto find = [&](const std::string& name) {
        return std::find_if(vars->begin(), vars->end(),
                            [&](const envfile::EnvVar& v) { return envfile::SameName(v.name, name, ignoreCase); });
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto& c = changes[i];
        bool later = false;
        for (std::size_t j = i + 1; j < changes.size(); ++j)
            later = later || envfile::SameName(changes[j].name, c.name, ignoreCase);
        if (later) continue;
        auto it = find(c.name);
        if (c.kind == editing::Change::Kind::Unset
                ? it != vars->end()
                : it == vars->end() || utils::AsText(it->value) != utils::AsText(c.value))
            std::abort();
    }
    // Untouched lines, in order.
    std::vector<envfile::EnvLine> lines;
    if (!envfile::ParseEnvText(text, ignoreCase, &lines)) std::abort();
    std::size_t at = 0;
    for (const auto& l : lines) {
        const bool named = std::any_of(changes.begin(), changes.end(), [&](const editing::Change& c) {
            return envfile::SameName(c.name, l.name, ignoreCase);
        });
        if (named) continue;
        const std::string_view line = text.substr(l.begin, l.end - l.begin);
        const auto found = out.find(line, at);
        if (found == std::string_view::npos) std::abort();
        at = found + line.size();
    }
    return 0;
}
