// env-encryptor: the entry point and the command-line declaration.
#include "common/cli/program.hpp"
#include "encryption.hpp"

int main(int argc, char** argv) {
    return cli::RunProgram(
        cli::App{
            .description = encryption::kDescription,
            .flags = {encryption::flag::kInputFile, encryption::flag::kOutputFile, encryption::flag::kEnv},
            .action = [](const cli::Context& ctx) { return outcome::Finished(encryption::EncryptEnv(ctx)); },
            .screen = {},
            .version = {},
            .programAfterSeparator = false,
        },
        argc, argv);
}
