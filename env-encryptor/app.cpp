// env-encryptor's command-line declaration: its flags, screens and action, used by its
// main and by the command-line fuzz target alike.
#include "common/cli/run.hpp"
#include "encryption.hpp"

namespace encryption {
cli::App App() {
    return cli::App{
        .description = kDescription,
        .flags = flag::kAll,
        .action = [](const cli::Context& ctx) { return outcome::Finished(EncryptEnv(ctx)); },
        .screen = {},
        .version = {},
        .argumentsAfterSeparator = false,
        .usageErrorOnStandardOutput = true,
    };
}

}  // namespace encryption
