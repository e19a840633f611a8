// One entry for every program, so that their screens, messages and statuses follow one
// rule.
#include "common/cli/program.hpp"

#include <new>

#include "common/core/utils/os.hpp"
#include "common/system/system.hpp"

namespace cli {
namespace {

constexpr const char* kDebugSetting = "ENV_ENCRYPTOR_DEBUG";

HelpOutput helpOutput(const App& app) {
    HelpOutput out;
    out.write = [](std::string_view s) { return sys::WriteStream(sys::Stream::Out, s); };
    const sys::Stream usage = app.usageErrorOnStandardOutput ? sys::Stream::Out : sys::Stream::Err;
    out.usageError = [usage](std::string_view s) { return sys::WriteStream(usage, s); };
    // The setting is read only when a screen could not be written.
    out.diagnose = [](std::string_view s) {
        auto debug = utils::ReadSetting(kDebugSetting);
        if (debug && !debug->empty()) (void)sys::WriteStream(sys::Stream::Err, std::string(s) + "\n");
    };
    return out;
}

}  // namespace

int Main(const App& app, int argc, char** argv) {
    sys::InitProcess();
    const utils::SecretStrings args = sys::Arguments(argc, argv);
    const std::string shown = sys::ProgramName(args.empty() ? std::string_view() : std::string_view(args[0]));

    outcome::Result<int> result;
    try {
        result = Run(app, shown, args, helpOutput(app));
    } catch (const std::bad_alloc&) {
        // Nothing is written before the action's work has succeeded, so files are as they were.
        result = std::unexpected(outcome::Failure("out of memory"));
    }
    if (result) return *result;
    const outcome::Failure& failure = result.error();
    switch (failure.report) {
        case outcome::Report::BrokenPipe:
            return sys::EndAfterBrokenPipe();
        case outcome::Report::Bare:
            (void)sys::WriteStream(sys::Stream::Err, failure.message + "\n");
            break;
        case outcome::Report::FailureLine:
            (void)sys::WriteStream(sys::Stream::Err, FailureLine(sys::LocalTimestamp(), failure.message));
            break;
    }
    return outcome::Code(failure.status);
}

}  // namespace cli
