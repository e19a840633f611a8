// env-editor's command-line declaration: its flags, screens and action, used by its main
// and by the command-line fuzz target alike.
#include "common/cli/run.hpp"
#include "common/core/utils/settings.hpp"
#include "common/system/platform_rules.hpp"
#include "editing.hpp"

namespace editing {

cli::App App() {
    auto notes = [] {
        auto listed = cli::SettingNotes(utils::kKeySettingNames, [](auto& s) { return s.role != utils::KeyRole::New; });
        listed.push_back({"ENV_ENCRYPTOR_NEW_KEY_*", "the same six for --rekey: the key to change to"});
        return listed;
    };
    return cli::App{
        .description = "Changes an encrypted env file",
        .flags = {flag::kInputFile, flag::kSet, flag::kUnset, flag::kRekey, flag::kMerge, flag::kForce},
        .action = EditEnv,
        .screen =
            {
                .usage = {"-i FILE", "-i FILE (-s NAME=VALUE | -s NAME | -u NAME)... [--rekey]", "-i FILE --rekey",
                          "--merge BASE OURS THEIRS [MARKER-SIZE [PATH]]", "-h | help | --version"},
                .afterHelp = {},
                .settings = std::move(notes),
                .otherSettings = {{sys::kKeyCommandTimeoutSetting,
                                   "the seconds a key command may take (0: no limit; 60 without a terminal)"}},
            },
        .version = ENV_TOOLS_VERSION,
        .argumentsAfterSeparator = true,
    };
}

}  // namespace editing
