// env-decryptor's command-line declaration: its flags, screens and action, used by its
// main and by the command-line fuzz target alike.
#include "common/cli/run.hpp"
#include "common/core/utils/settings.hpp"
#include "common/system/platform_rules.hpp"
#include "decryption.hpp"

namespace decryption {

cli::App App() {
    return cli::App{
        .description = "Decrypts an encrypted env file",
        .flags = {flag::kInputFile, flag::kOutputFile, flag::kGet, flag::kList, flag::kFingerprints, flag::kWhichKey,
                  flag::kFormat},
        .action = DecryptEnv,
        .screen =
            {
                .usage = {"-i FILE [-o FILE] [--format FORMAT]",
                          "-i FILE (-g NAME | -l | --fingerprints | --which-key)", "-i FILE -- PROGRAM [ARGUMENT...]",
                          "-h | help | --version"},
                .afterHelp = {},
                .settings =
                    [] {
                        return cli::SettingNotes(utils::kKeySettingNames,
                                                 [](auto& s) { return s.role != utils::KeyRole::New; });
                    },
                .otherSettings = {{sys::kKeyCommandTimeoutSetting,
                                   "the seconds a key command may take (0: no limit; 60 without a terminal)"}},
            },
        .version = ENV_TOOLS_VERSION,
        .argumentsAfterSeparator = true,
    };
}

}  // namespace decryption
