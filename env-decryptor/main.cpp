// env-decryptor: the entry point and the command-line declaration.
#include "common/cli/program.hpp"
#include "common/core/utils/settings.hpp"
#include "decryption.hpp"

int main(int argc, char** argv) {
    return cli::RunProgram(
        cli::App{
            .description = "Decrypts an encrypted env file",
            .flags = {decryption::flag::kInputFile, decryption::flag::kOutputFile, decryption::flag::kGet,
                      decryption::flag::kList},
            .action = decryption::DecryptEnv,
            .screen =
                {
                    .usage = {"-i FILE [-o FILE | -g NAME | -l]", "-i FILE -- PROGRAM [ARGUMENT...]",
                              "-h | help | --version"},
                    .afterHelp = {},
                    .settings = cli::SettingNotes(utils::kKeySettingNames, [](auto& s) { return !s.newKey; }),
                },
            .version = ENV_TOOLS_VERSION,
            .programAfterSeparator = true,
        },
        argc, argv);
}
