// The help screens, the usage-error text and the answer to a help request.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cli/parser.hpp"
#include "common/outcome/outcome.hpp"

namespace cli {

// Where screens go: a write that reports failure, and the diagnostic for a failed
// screen write (called only when the debugging setting asks for it).
// The usage-error text goes through usageError where it is given (a program whose
// standard output holds data only sends it to standard error), else through write.
struct HelpOutput {
    std::function<Result<void>(std::string_view)> write;
    std::function<void(std::string_view)> diagnose;
    std::function<Result<void>(std::string_view)> usageError;
};

inline constexpr std::string_view kHelpCommandUsage = "Shows a list of commands or help for one command";

bool IsHelpCommandWord(std::string_view arg);

// A setting that the root screen names, with what it holds.
struct SettingNote {
    std::string_view name;
    std::string_view usage;
};

// The notes of the settings in list (items with a name and what it holds) that keep(item)
// selects, in the list's order.
template <class List, class Keep>
std::vector<SettingNote> SettingNotes(const List& list, Keep keep) {
    std::vector<SettingNote> notes;
    notes.reserve(std::size(list));
    for (const auto& item : list)
        if (keep(item)) notes.push_back({item.name, item.holds});
    return notes;
}

// What a program's root screen shows beyond its flags: usage lines of its own (each shown
// after the program's name) in place of the generic one, flags listed after the help
// flag, and the settings it reads. All empty: the screen as the encryptor has it.
struct RootScreenExtras {
    std::vector<std::string_view> usage;
    std::vector<Flag> afterHelp;
    // Made only for a screen that shows them: not at every start.
    std::function<std::vector<SettingNote>()> settings;
    // Settings that are no key setting (they reach programs), in a section of their own.
    std::vector<SettingNote> otherSettings;
};

// Fills each run of lines holding a TAB so the texts after the TABs line up.
std::string AlignColumns(std::string_view screen);
// Wraps text at width 10000 for a text that starts at column offset.
std::string Wrap(std::string_view text, std::size_t offset);

class HelpPrinter {
public:
    HelpPrinter(std::string programName, std::string_view description, std::span<const Flag> programFlags,
                HelpOutput out, RootScreenExtras extras = {});

    void WriteRootHelp();
    void WriteHelpCommandHelp(bool full);
    // A help request made at level (0 for the program's flags, n after the n-th help
    // command word); an empty topic counts as none. Fails with the no-help-topic error
    // (exit status 3) when the topic names no command.
    outcome::Result<void> AnswerHelpRequest(int level, std::string_view topic);
    void WriteUsageError(int level, std::string_view message);

    // The help command has run in this process: its screen has the full form from now on.
    void HelpCommandRan() { helpCommandRan_ = true; }

    std::string RootHelpScreen() const;
    std::string HelpCommandScreen(bool full) const;

private:
    void writeScreen(const std::string& screen, bool usageError = false);

    std::string name_;
    std::string_view description_;
    std::span<const Flag> flags_;
    HelpOutput out_;
    RootScreenExtras extras_;
    bool helpCommandRan_ = false;
};

}  // namespace cli
