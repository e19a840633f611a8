// env-encryptor: the entry point, the command-line declaration, the failure line and
// the exit status.
#include <new>
#include <string>

#include "common/cli/run.hpp"
#include "common/system/system.hpp"
#include "encryption.hpp"

namespace {

constexpr std::string_view kDebugSetting = "ENV_ENCRYPTOR_DEBUG";

cli::App declare(std::string programName) {
    return cli::App{
        .name = std::move(programName),
        .description = "A new cli application",
        .flags =
            {
                {"input-file", "i", cli::FlagKind::Text, "env file for encryption"},
                {"output-file", "o", cli::FlagKind::Text, "name for output encrypted file"},
                {"env", "e", cli::FlagKind::List, "Environment variables in key=value format"},
            },
        .action = encryption::EncryptEnv,
    };
}

cli::HelpOutput helpOutput() {
    cli::HelpOutput out;
    out.write = [](std::string_view s) { return sys::WriteStream(sys::Stream::Out, s); };
    auto debug = sys::GetSetting(kDebugSetting.data());
    if (debug && !debug->empty())
        out.diagnose = [](std::string_view s) { (void)sys::WriteStream(sys::Stream::Err, std::string(s) + "\n"); };
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    sys::InitProcess();
    const utils::SecretStrings args = sys::Arguments(argc, argv);
    const cli::App app = declare(sys::ProgramName(args.empty() ? std::string_view() : std::string_view(args[0])));

    utils::Result<void> result;
    try {
        result = cli::Run(app, args, helpOutput());
    } catch (const std::bad_alloc&) {
        // Nothing is written before the encryption has succeeded, so files are as they were.
        result = utils::Fail("out of memory");
    }
    if (result) return 0;
    const utils::Error& err = result.error();
    if (err.exitStatus != 0) {
        (void)sys::WriteStream(sys::Stream::Err, err.message + "\n");
        return err.exitStatus;
    }
    (void)sys::WriteStream(sys::Stream::Err, cli::FailureLine(sys::LocalTimestamp(), err.message));
    return 1;
}
