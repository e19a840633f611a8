// The run flow: parse the program's flags, then hand the run to the usage error, to
// help (the help flag or the help command, at any level) or to the action.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/cli/help.hpp"
#include "common/cli/parser.hpp"

namespace cli {

struct App {
    std::string name;  // the program name shown on the screens
    std::string_view description;
    std::vector<Flag> flags;  // the program's own; the help flag is added behind them
    std::function<Result<void>(const Context&)> action;
};

// Runs the command line on the whole argument vector (program path first). An error
// with an exit status (the help command's no-help-topic error) is for the caller to
// write bare and exit with; any other error is reported through the failure line.
Result<void> Run(const App& app, std::span<const std::string> argv, HelpOutput out);

// The failure line: "YYYY/MM/DD HH:MM:SS " and the message, with a line feed added
// when it has none.
std::string FailureLine(std::string_view timestamp, std::string_view message);

}  // namespace cli
