// The run flow: parse the program's flags, then hand the run to the usage error, to
// help (the help flag or the help command, at any level) or to the action.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/cli/help.hpp"
#include "common/cli/parser.hpp"

namespace cli {

// The action of a program: it succeeds (exit status 0), ends with a status of its own
// (the exit status of a program it ran), or fails with an error.
class Action {
public:
    Action() = default;
    template <class F>
    requires std::is_invocable_r_v < Result<void>, F,
    const Context& > Action(F f)
        : run_([f = std::move(f)](const Context& ctx) -> Result<int> {
              if (auto r = f(ctx); !r) return std::unexpected(std::move(r.error()));
              return 0;
          }) {}
    template <class F>
    requires std::is_invocable_r_v < Result<int>, F,
    const Context& > &&(!std::is_invocable_r_v<Result<void>, F, const Context&>)Action(F f) : run_(std::move(f)) {}

    Result<int> operator()(const Context& ctx) const { return run_(ctx); }

private:
    std::function<Result<int>(const Context&)> run_;
};

struct App {
    std::string name;  // the program name shown on the screens
    std::string_view description;
    std::vector<Flag> flags;  // the program's own; the help flag is added behind them
    Action action;
    // Usage lines and settings of the root screen (none: the generic usage line).
    RootScreenExtras screen;
    // When not empty, a --version flag (no short form) prints the shown name and this.
    std::string_view version;
    // Whether the words after "--" are a program to run, taken as they stand (the first
    // is never the help command).
    bool programAfterSeparator = false;
};

inline constexpr Flag kVersionFlag{"version", "", FlagKind::Bool, "print the version"};

// Runs the command line on the whole argument vector (program path first) and gives the
// exit status of a run that did not fail. An error with an exit status (the help
// command's no-help-topic error) is for the caller to write bare and exit with; any
// other error is reported through the failure line, then its failureStatus.
Result<int> Run(const App& app, std::span<const std::string> argv, HelpOutput out);

// The failure line: "YYYY/MM/DD HH:MM:SS " and the message, with a line feed added
// when it has none.
std::string FailureLine(std::string_view timestamp, std::string_view message);

}  // namespace cli
