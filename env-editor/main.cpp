// env-editor: the entry point and the command-line declaration.
#include "common/cli/program.hpp"
#include "editing.hpp"

int main(int argc, char** argv) {
    return cli::RunProgram(
        cli::App{
            .description = "Changes an encrypted env file",
            .flags = {editing::flag::kInputFile, editing::flag::kSet, editing::flag::kUnset, editing::flag::kRekey,
                      editing::flag::kForce},
            .action = editing::EditEnv,
            .screen =
                {
                    .usage = {"-i FILE", "-i FILE (-s NAME=VALUE | -s NAME | -u NAME)... [--rekey]", "-i FILE --rekey",
                              "-h | help | --version"},
                    .afterHelp = {},
                    .settings = editing::KeySettingNotes(),
                },
            .version = ENV_TOOLS_VERSION,
            .programAfterSeparator = false,
        },
        argc, argv);
}
