// The run flow: parse the program's flags, then hand the run to the usage error, to
// help (the help flag or the help command, at any level) or to the action.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/cli/help.hpp"
#include "common/cli/parser.hpp"
#include "common/outcome/outcome.hpp"

namespace cli {

// The action of a program: it succeeds (exit status 0), ends with a status of its own
// (the exit status of a program it ran), or fails. An action whose work gives no status
// of its own is declared through outcome::Finished.
using Action = std::function<outcome::Result<int>(const Context&)>;

struct App {
    std::string_view description;
    // The program's own (a constant table: nothing is copied at a start); the help flag is
    // added behind them.
    std::span<const Flag> flags;
    Action action;
    // Usage lines and settings of the root screen (none: the generic usage line).
    RootScreenExtras screen;
    // When not empty, a --version flag (no short form) prints the shown name and this.
    std::string_view version;
    // Whether the words after "--" are the action's arguments (a program to run, files to
    // merge), taken as they stand (the first is never the help command).
    bool argumentsAfterSeparator = false;
    // Whether the usage-error text goes to standard output with the help screens (the
    // encryptor's screens as they have always been), not to standard error, where a
    // program whose standard output is data (a value, a script to eval) sends it.
    bool usageErrorOnStandardOutput = false;
    // Flags that exclude each other, checked (after the flags' values, CheckGiven) once
    // the parse is done and before the action runs: the failure line alone, status 1.
    std::span<const Exclusion> exclusions = {};
    // The failure where "--" has no word after it (none: that is no failure), checked
    // first.
    std::string_view nothingAfterSeparator = {};
    // A flag whose files the positional arguments are when it is given: then they name no
    // program, and "--" with nothing after it is no failure of the above.
    const Flag* positionalsAreFilesOf = nullptr;
};

inline constexpr Flag kVersionFlag{"version", "", FlagKind::Bool, "print the version"};

// Runs the command line on the whole argument vector (program path first), showing the
// program as shownName, and gives the exit status of a run that did not fail; a failure
// says how it is to be reported and with which status the process ends.
outcome::Result<int> Run(const App& app, std::string_view shownName, std::span<const std::string> argv, HelpOutput out);

// The failure line: "YYYY/MM/DD HH:MM:SS " and the message, with a line feed added
// when it has none.
std::string FailureLine(std::string_view timestamp, std::string_view message);

}  // namespace cli
