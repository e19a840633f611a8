// One entry for both programs, so that their screens, messages and statuses follow
// one rule.
#include "common/cli/program.hpp"

#include <new>

#include "common/system/system.hpp"

namespace cli {
namespace {

constexpr const char* kDebugSetting = "ENV_ENCRYPTOR_DEBUG";

HelpOutput helpOutput() {
    HelpOutput out;
    out.write = [](std::string_view s) { return sys::WriteStream(sys::Stream::Out, s); };
    // The setting is read only when a screen could not be written.
    out.diagnose = [](std::string_view s) {
        auto debug = sys::GetSetting(kDebugSetting);
        if (debug && !debug->empty()) (void)sys::WriteStream(sys::Stream::Err, std::string(s) + "\n");
    };
    return out;
}

}  // namespace

int RunProgram(App app, int argc, char** argv) {
    sys::InitProcess();
    const utils::SecretStrings args = sys::Arguments(argc, argv);
    app.name = sys::ProgramName(args.empty() ? std::string_view() : std::string_view(args[0]));

    utils::Result<int> result;
    try {
        result = Run(app, args, helpOutput());
    } catch (const std::bad_alloc&) {
        // Nothing is written before the action's work has succeeded, so files are as they were.
        result = utils::Fail("out of memory");
    }
    if (result) return *result;
    const utils::Error& err = result.error();
    if (err.message.empty() && err.failureStatus == sys::kBrokenPipe) return sys::EndAfterBrokenPipe();
    if (err.exitStatus != 0) {
        (void)sys::WriteStream(sys::Stream::Err, err.message + "\n");
        return err.exitStatus;
    }
    (void)sys::WriteStream(sys::Stream::Err, FailureLine(sys::LocalTimestamp(), err.message));
    return err.failureStatus;
}

}  // namespace cli
