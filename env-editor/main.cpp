// env-editor: the entry point and the command-line declaration.
#include "common/cli/program.hpp"
#include "editing.hpp"

int main(int argc, char** argv) {
    return cli::RunProgram(
        cli::App{
            .description = "Changes an encrypted env file",
            .flags = {editing::flag::kInputFile, editing::flag::kSet, editing::flag::kUnset, editing::flag::kRekey},
            .action = editing::EditEnv,
            .screen =
                {
                    .usage = {"-i FILE", "-i FILE (-s NAME=VALUE | -s NAME | -u NAME)... [--rekey]", "-i FILE --rekey",
                              "-h | help | --version"},
                    .afterHelp = {},
                    .settings = {{"ENV_ENCRYPTOR_KEY_MATERIAL", "the key material: 64 hexadecimal digits"},
                                 {"ENV_ENCRYPTOR_KEY_MASK", "the key mask: one byte as two hexadecimal digits"},
                                 {"ENV_ENCRYPTOR_KEY_MATERIAL_FILE", "a file that holds the key material"},
                                 {"ENV_ENCRYPTOR_KEY_MASK_FILE", "a file that holds the key mask"},
                                 {"ENV_ENCRYPTOR_NEW_KEY_*", "the same four for --rekey: the key to change to"}},
                },
            .version = ENV_TOOLS_VERSION,
            .programAfterSeparator = false,
        },
        argc, argv);
}
