// The rules of a program run on any text, cut at line feeds: the first line a program
// name, the second a PATH value, the rest inherited environment entries. Candidates stay
// in the folders of PATH (never the current one) and keep the name, a batch name is told
// without case, the environment loses exactly the inherited entries of a name the file
// sets and of the key settings (every other stays, in order), and the Windows block is
// sorted without case, each name once, ended by two NULs.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/core/utils/settings.hpp"
#include "common/system/fault_plan.hpp"
#include "common/system/platform_rules.hpp"
#include "common/system/system.hpp"
#include "common/text/text.hpp"
#include "program_environment.hpp"

using namespace std::string_literals;

namespace {

// The name of an entry: up to its first "=", a leading "=" (Windows' "=C:") its own.
std::string_view nameOf(std::string_view e) { return e.substr(0, e.find('=', e.starts_with('=') ? 1 : 0)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    for (;;) {
        auto lf = in.find('\n');
        lines.emplace_back(in.substr(0, lf));
        if (lf == std::string_view::npos) break;
        in.remove_prefix(lf + 1);
    }
    const std::string name = lines[0];
    const std::string path = lines.size() > 1 ? lines[1] : "";

    const bool hasFolder = name.find_first_of("\\/:") != std::string::npos;
    for (const std::string& c : sys::WindowsProgramCandidates(name, path)) {
        if (c.find(name) == std::string::npos) std::abort();
        // Never the name alone, which would be the current folder.
        if (!hasFolder && (c == name || c == name + ".com" || c == name + ".exe")) std::abort();
    }
    std::string upper = name;
    for (char& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (sys::IsWindowsBatchName(name) != sys::IsWindowsBatchName(upper)) std::abort();

    // (The system's environment never holds an empty entry: one would end its block.)
    std::vector<const char*> inherited;
    for (std::size_t i = 2; i < lines.size(); ++i)
        if (!lines[i].empty() && lines[i][0] != '\0') inherited.push_back(lines[i].c_str());
    const std::vector<decryption::EnvVar> vars = {{"A", utils::AsBytes(name)}};
    for (bool ignoreCase : {false, true}) {
        auto same = [&](std::string_view a, std::string_view b) {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (a[i] != b[i] && !(ignoreCase && text::AsciiUpper(a[i]) == text::AsciiUpper(b[i]))) return false;
            return true;
        };
        // Every inherited entry stays, in its order, but those of the names the file sets
        // and of the key settings, in exactly their spelling (in any case without case);
        // the file's variable comes last.
        std::vector<std::string_view> want;
        for (const char* e : inherited) {
            const std::string_view n = nameOf(e);
            // (An entry without "=" sets no variable: it stays.)
            bool dropped = same(n, "A");
            for (const auto& k : utils::kKeySettingNames) dropped = dropped || same(n, k.name);
            if (n.size() == std::string_view(e).size() || !dropped) want.push_back(e);
        }
        const std::string a = "A=" + name.substr(0, name.find('\0'));
        want.push_back(a);
        utils::SecureBytes storage;
        auto env = decryption::MergeEnvironment(inherited, vars, ignoreCase, storage);
        if (env.size() != want.size()) std::abort();
        for (std::size_t i = 0; i < env.size(); ++i)
            if (std::string_view(env[i]) != want[i]) std::abort();

        // The block: entries sorted by name without case, each name once, then two NULs.
        const std::u16string block = sys::WindowsEnvironmentBlock(env);
        if (block.size() < 2 || block[block.size() - 1] != u'\0' || block[block.size() - 2] != u'\0') std::abort();
        std::u16string previous;
        std::size_t entries = 0;
        for (std::size_t at = 0; at < block.size() && block[at] != u'\0'; ++entries) {
            const std::size_t end = block.find(u'\0', at);
            std::u16string entry = block.substr(at, end - at);
            std::u16string key = entry.substr(0, entry.find(u'=', entry.starts_with(u'=') ? 1 : 0));
            for (char16_t& c : key)
                if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
            if (entries > 0 && !(previous < key)) std::abort();
            previous = std::move(key);
            at = end + 1;
        }
        if (block.size() > 2 && block.find(u"\0\0"s) != block.size() - 2) std::abort();
        if (entries == 0 && !env.empty()) std::abort();
    }
    return 0;
}
