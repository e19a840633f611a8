// The env-file grammar on any bytes: never a crash; every name it gives is a valid name,
// given once; an error names a line of the text and nothing of its content. And a second
// reading: the input cut into names and values, written as a text of double-quoted
// values with escapes (with comments, blank lines, CR LF and "export " between), or bare
// with a comment after a blank where they are of a few plain characters, reads back as
// exactly those values, the last of a name winning, in order of first appearance. And the
// quick reading of the usual line agrees with the long way: the text with a blank before
// each line, which only the long way reads, gives the same variables or the same error.
// And the text read as it is decrypted, a few bytes at a time, reads as the whole text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/bulk/reading.hpp"
#include "common/envfile/env_file.hpp"
#include "common/system/threads.hpp"

namespace {

// A name of the grammar made from any bytes.
std::string nameFrom(std::string_view raw) {
    std::string name;
    for (char c : raw)
        name += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
                    ? c
                    : '_';
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name.insert(name.begin(), '_');
    return name;
}

void readsBackWhatWasWritten(std::string_view in) {
    // Pairs separated by 0x01, name and value by the first 0x02.
    std::vector<std::pair<std::string, std::string>> want;
    std::string text = (in.size() % 2) ? "\xEF\xBB\xBF# made\n" : "";
    // ("export = x" would read as a line without a name: that name takes no blanks.)
    for (std::size_t n = 0; !in.empty(); ++n) {
        const std::string_view pair = in.substr(0, in.find('\x01'));
        in.remove_prefix(std::min(in.size(), pair.size() + 1));
        const auto sep = pair.find('\x02');
        const std::string name = nameFrom(pair.substr(0, sep));
        const std::string value(sep == std::string_view::npos ? std::string_view() : pair.substr(sep + 1));
        std::string quoted;
        for (char c : value) {
            if (c == '\\' || c == '"')
                quoted += '\\', quoted += c;
            else if (c == '\n')
                quoted += "\\n";
            else if (c == '\r')
                quoted += "\\r";
            else
                quoted += c;
        }
        // A value of safe characters alone also goes without quotes, a comment after it
        // (after a blank, so it is one; a "#" inside the value, after no blank, is not).
        const bool bare = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '#' || c == '/' || c == ':';
        }) && value[0] != '#';
        if (bare && n % 3 == 2)
            text += name + "=" + value + (n % 2 ? "\r\n" : "\n");
        else if (bare)
            text += name + "=" + value + (n % 2 ? "\t# note #x\n" : " # note\n");
        else
            text += std::string(n % 3 == 0 ? "export " : "") + name + (n % 2 && name != "export" ? " = \"" : "=\"") +
                    quoted + "\"" + (n % 4 == 1 ? "  # note\r\n" : "\n") + (n % 5 == 2 ? "\n  # c\n" : "");
        auto it = std::find_if(want.begin(), want.end(), [&](const auto& p) { return p.first == name; });
        if (it == want.end())
            want.emplace_back(name, value);
        else
            it->second = value;
    }
    auto r = envfile::ParseEnvText(text);
    if (!r || r->size() != want.size()) std::abort();
    for (std::size_t i = 0; i < want.size(); ++i)
        if ((*r)[i].name != want[i].first || utils::AsText((*r)[i].value) != want[i].second) std::abort();
}

void quickReadingAgrees(std::string_view text) {
    // Quoted values run over lines, and a marker line is one only from its first byte.
    if (text.find_first_of("'\"<>") != std::string_view::npos) return;
    std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    std::string spaced = std::string(text.substr(0, at)) + " ";
    for (bool lineStart = true; at < text.size(); ++at) {
        if (lineStart && text[at] == '=') return;  // a line that starts with "=" may be a marker
        spaced += text[at];
        lineStart = text[at] == '\n';
        if (lineStart) spaced += ' ';
    }
    auto quick = envfile::ParseEnvText(text), slow = envfile::ParseEnvText(spaced);
    if (quick.has_value() != slow.has_value()) std::abort();
    if (!quick) {
        if (quick.error().message != slow.error().message) std::abort();
        return;
    }
    if (quick->size() != slow->size() || quick->ShellNames() != slow->ShellNames()) std::abort();
    for (std::size_t i = 0; i < quick->size(); ++i)
        if ((*quick)[i].name != (*slow)[i].name || utils::AsText((*quick)[i].value) != utils::AsText((*slow)[i].value))
            std::abort();
}

// The readings as decrypted run on one thread kept for the whole run (a thread for each
// input would cost the sanitizers a millisecond each): an input is asked for, then read
// there as its bytes are given.
struct Follower {
    sys::Progress asked, answered;
    std::string_view text;
    sys::Progress* decrypted = nullptr;
    std::optional<envfile::Result<envfile::EnvVars>> got;
    std::uint64_t inputs = 0;
    sys::Alongside thread{[this] {
        for (std::uint64_t k = 1;; ++k) {
            asked.WaitFor(k);
            got.emplace(bulk::ParseDecryptingText(text, false, *decrypted));
            answered.RaiseTo(k);
        }
    }};
};

// The same text read as it is decrypted, its bytes given in steps (of a size the first
// byte picks) from here: the same variables or the same error.
void readingAsDecryptedAgrees(std::string_view text) {
    // A quarter of the inputs (by their second byte): handing one to the other thread and
    // back costs wake-ups that would take most of the target's time.
    if (text.size() < 2 || static_cast<unsigned char>(text[1]) % 4 != 0) return;
    static Follower* const follower = new Follower;  // never ends; the run's end takes it
    if (!follower->thread.Started()) return;
    // (At most some 8 steps: each may cost a wake-up of that thread.)
    const std::size_t step =
        std::max<std::size_t>(text.empty() ? 1 : static_cast<unsigned char>(text[0]) % 61 + 1, text.size() / 8);
    sys::Progress decrypted;
    follower->text = text;
    follower->decrypted = &decrypted;
    const std::uint64_t k = ++follower->inputs;
    follower->asked.RaiseTo(k);
    for (std::size_t n = step; n < text.size(); n += step) decrypted.RaiseTo(n);
    decrypted.RaiseTo(bulk::kAllDecrypted);
    follower->answered.WaitFor(k);
    auto& got = follower->got;
    auto whole = envfile::ParseEnvText(text);
    if (got->has_value() != whole.has_value()) std::abort();
    if (!whole) {
        if (got->error().message != whole.error().message) std::abort();
        return;
    }
    if ((*got)->size() != whole->size() || (*got)->ShellNames() != whole->ShellNames()) std::abort();
    for (std::size_t i = 0; i < whole->size(); ++i)
        if ((**got)[i].name != (*whole)[i].name || utils::AsText((**got)[i].value) != utils::AsText((*whole)[i].value))
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    readsBackWhatWasWritten(text);
    quickReadingAgrees(text);
    readingAsDecryptedAgrees(text);
    auto r = envfile::ParseEnvText(text);
    if (!r) {
        const std::string& m = r.error().message;
        constexpr std::string_view prefix = "env text line ";
        if (!m.starts_with(prefix)) std::abort();
        std::size_t digits = m.find(':', prefix.size());
        if (digits == std::string::npos) std::abort();
        const std::size_t line = std::stoul(m.substr(prefix.size(), digits - prefix.size()));
        if (line < 1 || line > static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1) std::abort();
        const std::string reason = m.substr(digits + 2);
        if (reason != "missing \"=\"" && reason != "invalid name" && reason != "unterminated quote" &&
            reason != "merge conflict marker" && reason != "text after closing quote")
            std::abort();
        return 0;
    }
    std::set<std::string> seen;
    for (const auto& v : *r) {
        if (!envfile::IsEnvName(v.name) || !seen.insert(std::string(v.name)).second) std::abort();
        if (text.find(v.name) == std::string_view::npos) std::abort();
    }
    return 0;
}
