// The editor's start: which editor runs, what it is given before the copy, the
// environment it gets, and the copy's name.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/core/utils/secret_strings.hpp"

namespace editing {

// The editor of a run: the user's (VISUAL, then EDITOR; an empty one is not given), or
// the system's default.
struct EditorChoice {
    std::string command;
    bool named;
};
EditorChoice ChooseEditor();

// What the editor is given: vim and neovim keep no swap file, no viminfo or shada (which
// would hold deleted and yanked lines), no undo or backup file; then the copy's name.
std::vector<std::string> EditorArguments(const EditorChoice& editor, std::span<const char* const> env,
                                         const std::string& copy);

// The environment an editor gets: this process's without the key settings.
std::vector<const char*> EditorEnvironment(utils::SecretStrings& storage);

}  // namespace editing
