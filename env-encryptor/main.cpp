// env-encryptor: the entry point and the command-line declaration.
#include "common/cli/program.hpp"
#include "encryption.hpp"

int main(int argc, char** argv) {
    return cli::RunProgram(
        cli::App{
            .name = {},
            .description = "A new cli application",
            .flags =
                {
                    {"input-file", "i", cli::FlagKind::Text, "env file for encryption"},
                    {"output-file", "o", cli::FlagKind::Text, "name for output encrypted file"},
                    {"env", "e", cli::FlagKind::List, "Environment variables in key=value format"},
                },
            .action = encryption::EncryptEnv,
            .screen = {},
            .version = {},
            .programAfterSeparator = false,
        },
        argc, argv);
}
