// Runs a program as a child process, as a user or a script would, and collects its
// exit status and output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

enum class Sink {
    Capture,     // a pipe read to its end
    Full,        // a device that refuses every write (no space left; POSIX only)
    ReaderGone,  // a pipe whose reading end is closed before the program starts
    Closed,      // no stream at all
    Null,        // the null device (/dev/null, NUL)
};

// Whether the test reads nothing back from a stream sent to s.
inline bool ReadsNothing(Sink s) { return s == Sink::ReaderGone || s == Sink::Closed || s == Sink::Null; }

struct ProcessOptions {
    std::filesystem::path cwd;
    // Settings to set (a value) or remove (none), on top of this process's environment;
    // a later entry for a name wins.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::string> stdinData;  // none: standard input is empty
    Sink out = Sink::Capture;
    Sink err = Sink::Capture;
};

struct ProcessResult {
    int status = -1;  // exit status; 128 + signal number when killed by a signal
    std::string out, err;
};

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options);

// Windows only: starts program with commandLine exactly as given (UTF-8), program
// name included, so that the program's own splitting of it can be tested.
ProcessResult RunProcessWithCommandLine(const std::string& program, const std::string& commandLine,
                                        const ProcessOptions& options);

// The command line that Windows programs split back into args (program first).
std::string QuoteWindowsCommandLine(const std::vector<std::string>& args);

}  // namespace testing_support
