// The rules of a program run on any text, cut at line feeds: the first line a program
// name, the second a PATH value, the rest inherited environment entries. Candidates stay
// in the folders of PATH (never the current one) and keep the name, a batch name is told
// without case, the environment keeps no inherited entry of a name the file sets nor the
// key settings, and the Windows block ends with two NULs.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/system/system.hpp"
#include "run_program.hpp"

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

    std::vector<const char*> inherited;
    for (std::size_t i = 2; i < lines.size(); ++i) inherited.push_back(lines[i].c_str());
    const std::vector<decryption::EnvVar> vars = {{"A", utils::SecureBytes(name.begin(), name.end())}};
    for (bool ignoreCase : {false, true}) {
        utils::SecureBytes storage;
        auto env = decryption::MergeEnvironment(inherited, vars, ignoreCase, storage);
        if (env.empty() || std::string_view(env.back()) != "A=" + name.substr(0, name.find('\0'))) std::abort();
        for (std::size_t i = 0; i + 1 < env.size(); ++i) {
            const std::string_view e = env[i];
            if (e.starts_with("A=") || (ignoreCase && e.starts_with("a=")) ||
                e.starts_with("ENV_ENCRYPTOR_KEY_MATERIAL=") || e.starts_with("ENV_ENCRYPTOR_KEY_MASK="))
                std::abort();
        }
        const std::u16string block = sys::WindowsEnvironmentBlock(env);
        if (block.size() < 2 || block[block.size() - 1] != u'\0' || block[block.size() - 2] != u'\0') std::abort();
    }
    return 0;
}
