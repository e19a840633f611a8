// env-decryptor: the entry point and the command-line declaration.
#include "common/cli/program.hpp"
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
                    .settings = {{"ENV_ENCRYPTOR_KEY_MATERIAL", "the key material: 64 hexadecimal digits"},
                                 {"ENV_ENCRYPTOR_KEY_MASK", "the key mask: one byte as two hexadecimal digits"},
                                 {"ENV_ENCRYPTOR_KEY_MATERIAL_FILE", "a file that holds the key material"},
                                 {"ENV_ENCRYPTOR_KEY_MASK_FILE", "a file that holds the key mask"}},
                },
            .version = ENV_TOOLS_VERSION,
            .programAfterSeparator = true,
        },
        argc, argv);
}
