// The Windows rules as plain functions, run by the tests of every build: UTF-16 and
// UTF-8 at the edge of the Windows system layer, console pieces, the command line split
// and quoted, program names and lookup, batch names, the environment block, long names
// and the owner-only security descriptor.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/system/platform_rules.hpp"
#include "common/text/text.hpp"

namespace sys {

std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    // At most three bytes a unit: the text never grows into a second buffer, so a
    // command line leaves no copy behind.
    out.reserve(3 * s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // an unpaired surrogate
        }
        text::AppendUtf8(out, c);
    }
    return out;
}

namespace {

std::size_t utf16Units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

void appendUtf16(std::u16string& out, char32_t c) {
    if (utf16Units(c) == 2) {
        out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    while (!s.empty()) {
        text::Rune r = text::DecodeRune(s);
        appendUtf16(out, r.value);
        s.remove_prefix(r.width);
    }
    return out;
}

std::vector<std::u16string> ConsolePieces(std::string_view utf8, std::size_t maxUnits) {
    std::vector<std::u16string> pieces;
    std::u16string piece;
    piece.reserve(maxUnits);
    while (!utf8.empty()) {
        text::Rune r = text::DecodeRune(utf8);
        utf8.remove_prefix(r.width);
        if (piece.size() + utf16Units(r.value) > maxUnits) pieces.push_back(std::exchange(piece, {}));
        appendUtf16(piece, r.value);
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

utils::SecretStrings SplitWindowsCommandLine(std::string_view line) {
    // At most one argument per run of blanks, and each argument made in one buffer large
    // enough for any: neither grows, so no copy of a value is left in freed memory.
    std::size_t most = 1;
    for (std::size_t i = 1; i < line.size(); ++i)
        most += (line[i - 1] == ' ' || line[i - 1] == '\t') && line[i] != ' ' && line[i] != '\t';
    utils::SecretStrings args;
    args.reserve(most);
    std::string arg;
    arg.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        arg.clear();
        bool quoted = false;
        std::size_t slashes = 0;
        for (; i < line.size(); ++i) {
            char c = line[i];
            if ((c == ' ' || c == '\t') && !quoted) break;
            if (c == '\\') {
                ++slashes;
                continue;
            }
            if (c == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg += '"';
                } else {
                    // Inside quotes, "" is a literal quote and ends the quoted part.
                    if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                        arg += '"';
                        ++i;
                    }
                    quoted = !quoted;
                }
                slashes = 0;
                continue;
            }
            arg.append(slashes, '\\');
            slashes = 0;
            arg += c;
        }
        arg.append(slashes, '\\');
        args.emplace_back(arg);
    }
    utils::Wipe(arg.data(), arg.capacity());
    return args;
}

std::string QuoteCommandLine(std::span<const std::string> args) {
    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty()) line += ' ';
        if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += arg;
            continue;
        }
        line += '"';
        std::size_t slashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++slashes;
                continue;
            }
            // Backslashes are literal except before a quote: those are doubled, and the
            // quote escaped.
            line.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
            slashes = 0;
            line += c;
        }
        line.append(2 * slashes, '\\');  // before the closing quote
        line += '"';
    }
    return line;
}

namespace {

// The extension of the last component of name ("" when it has none).
std::string_view extensionOf(std::string_view name) {
    auto sep = name.find_last_of("\\/:");
    std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
    auto dot = last.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? std::string_view() : last.substr(dot);
}

}  // namespace

bool IsWindowsBatchName(std::string_view name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    std::string_view ext = extensionOf(name);
    return text::EqualWithoutAsciiCase(ext, ".bat") || text::EqualWithoutAsciiCase(ext, ".cmd");
}

std::vector<std::string> WindowsProgramCandidates(std::string_view name, std::string_view pathValue) {
    const bool bare = extensionOf(name).empty();
    std::vector<std::string> out;
    auto add = [&](const std::string& base) {
        if (bare) {
            out.push_back(base + ".com");
            out.push_back(base + ".exe");
        } else {
            out.push_back(base);
        }
    };
    if (name.find_first_of("\\/:") != std::string_view::npos) {
        out.emplace_back(name);  // a path: first as given
        if (bare) add(std::string(name));
        return out;
    }
    while (!pathValue.empty()) {
        auto semi = pathValue.find(';');
        std::string_view dir = pathValue.substr(0, semi);
        pathValue = semi == std::string_view::npos ? std::string_view() : pathValue.substr(semi + 1);
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
        if (dir.empty()) continue;
        std::string base(dir);
        if (base.back() != '\\' && base.back() != '/') base += '\\';
        add(base + std::string(name));
    }
    return out;
}

std::u16string WindowsEnvironmentBlock(std::span<const char* const> entries) {
    std::vector<std::u16string> wide;
    wide.reserve(entries.size());
    for (const char* e : entries) wide.push_back(Utf8ToUtf16(e));
    auto upperName = [](const std::u16string& e) {
        std::u16string name = e.substr(0, e.find(u'=', e.starts_with(u'=') ? 1 : 0));
        for (char16_t& c : name)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        return name;
    };
    std::vector<std::pair<std::u16string, std::size_t>> order;
    order.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) order.emplace_back(upperName(wide[i]), i);
    // By name, then by place: the first of equal names comes first.
    std::sort(order.begin(), order.end());
    auto kept = [&](std::size_t k) { return k == 0 || order[k].first != order[k - 1].first; };
    // Sized once: a block that grew would leave its smaller copies, values and all, unwiped.
    std::size_t units = 2;
    for (std::size_t k = 0; k < order.size(); ++k)
        if (kept(k)) units += wide[order[k].second].size() + 1;
    std::u16string block;
    block.reserve(units);
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (!kept(k)) continue;
        block += wide[order[k].second];
        block += u'\0';
    }
    if (block.empty()) block += u'\0';
    block += u'\0';
    for (auto& w : wide) utils::Wipe(w.data(), w.size() * sizeof(char16_t));
    return block;
}

std::u16string OwnerOnlySecurityDescriptor(std::u16string_view userSid) {
    const std::u16string sid(userSid);
    return u"O:" + sid + u"D:P(A;;FA;;;" + sid + u")";
}

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

// Length of the volume name at the start of path: "C:", "\\server\share" or a
// device prefix such as "\\.\NAME" or "\\?\NAME".
std::size_t volumeNameLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
        return 2;
    if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
        // \\server\share: the two components after the leading separators.
        std::size_t i = 2;
        if (i < path.size() && isSep(path[i])) return 0;  // three separators: no volume
        auto component = [&] {
            while (i < path.size() && !isSep(path[i])) ++i;
        };
        component();
        if (i >= path.size()) return path.size();
        ++i;
        component();
        return i;
    }
    return 0;
}

}  // namespace

std::string WindowsProgramName(std::string_view path) {
    if (path.empty()) return ".";
    while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
    path.remove_prefix(std::min(volumeNameLength(path), path.size()));
    auto sep = path.find_last_of("\\/");
    if (sep != std::string_view::npos) path.remove_prefix(sep + 1);
    if (path.empty()) return "\\";
    return std::string(path);
}

std::u16string WindowsOpenName(std::u16string_view name, std::u16string_view fullPath) {
    constexpr std::size_t kShortPath = 248;  // shorter full paths open as given everywhere
    auto devicePath = [](std::u16string_view p) { return p.starts_with(u"\\\\?\\") || p.starts_with(u"\\\\.\\"); };
    if (devicePath(name) || fullPath.empty() || fullPath.size() < kShortPath) return std::u16string(name);
    if (devicePath(fullPath)) return std::u16string(fullPath);
    // The prefix turns off the system's own normalisation, so the separators must be
    // backslashes already.
    std::u16string full(fullPath);
    for (char16_t& c : full)
        if (c == u'/') c = u'\\';
    if (full.starts_with(u"\\\\")) return u"\\\\?\\UNC\\" + full.substr(2);
    return u"\\\\?\\" + full;
}

ConsoleEventAction WindowsConsoleEventAction(unsigned long event, bool editorRuns) {
    constexpr unsigned long kCtrlC = 0, kCtrlBreak = 1;
    if ((event == kCtrlC || event == kCtrlBreak) && editorRuns) return ConsoleEventAction::LeaveToEditor;
    return ConsoleEventAction::CleanUpAndEnd;
}

PrivateEntryAction WindowsPrivateEntryAction(unsigned long attributes) {
    constexpr unsigned long kDirectory = 0x10, kReparsePoint = 0x400;
    if (attributes & kReparsePoint)
        return attributes & kDirectory ? PrivateEntryAction::RemoveLinkFolder : PrivateEntryAction::RemoveLink;
    return attributes & kDirectory ? PrivateEntryAction::EmptyAndRemoveFolder : PrivateEntryAction::WipeAndDelete;
}

std::vector<void*> InheritedHandleList(void* in, void* out, void* err) {
    std::vector<void*> list;
    for (void* h : {in, out, err})
        if (h && h != reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)) &&
            std::find(list.begin(), list.end(), h) == list.end())
            list.push_back(h);
    return list;
}

std::string CmdBatchLine(std::span<const std::string> args) {
    std::string line = "\"";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) line += ' ';
        line += '"' + args[i] + '"';
    }
    return line + '"';
}

bool CmdCarriesUnchanged(std::string_view word) { return word.find_first_of("%\"\r\n") == std::string_view::npos; }

}  // namespace sys
