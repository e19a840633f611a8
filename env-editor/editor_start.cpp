// The editor's start, the same for every edit.
#include "editor_start.hpp"

#include "common/core/utils/os.hpp"
#include "common/keys/program_keys.hpp"
#include "common/system/system.hpp"
#include "editing.hpp"

namespace editing {

EditorChoice ChooseEditor() {
    for (const char* name : {"VISUAL", "EDITOR"})
        if (auto v = utils::ReadSetting(name); v && !v->empty()) return {std::string(utils::AsText(*v)), true};
    return {std::string(sys::DefaultEditor().command), false};
}

std::vector<std::string> EditorArguments(const EditorChoice& editor, std::span<const char* const> env,
                                         const std::string& copy) {
    std::vector<std::string> args;
    if (IsVimLike(sys::EditorProgramName(editor.command, env)))
        args = {"-n", "-i", "NONE", "-c", "set noundofile nobackup nowritebackup"};
    args.push_back(copy);
    return args;
}

std::vector<const char*> EditorEnvironment(utils::SecretStrings& storage) {
    std::vector<const char*> list;
    return keyring::WithoutKeySettings(sys::Environment(storage, list), sys::EnvironmentNamesIgnoreCase());
}

std::string CopyName(std::string_view inputName) {
    std::string base = sys::FileBaseName(inputName);
    if (base.ends_with(".cenv")) base.resize(base.size() - 5);
    // Cut to leave room for the names editors make beside it (".NAME.swp", "NAME~").
    if (base.size() > kLongestCopyStem) base.resize(kLongestCopyStem);
    base += ".env";
    for (char& c : base)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_'))
            c = '_';
    return base;
}

bool IsVimLike(std::string_view program) {
    return program == "vim" || program.starts_with("vim.") || program == "gvim" || program == "view" ||
           program == "nvim";
}

}  // namespace editing
