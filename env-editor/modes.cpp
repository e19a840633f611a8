// The table of the editor's modes: a row each, its name, the flags that choose it and the
// function that runs it; the first row whose flag is given runs, the last when none is.
#include "modes.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/keys/program_keys.hpp"
#include "editing.hpp"

namespace editing {
namespace {

struct Mode {
    std::string_view name;
    std::array<const cli::Flag*, 3> chosenBy;
    outcome::Result<int> (*run)(const cli::Context&);
};

constexpr Mode kModes[] = {
    {"git set-up", {&flag::kGitSetup, nullptr, nullptr}, RunGitSetup},
    {"merge", {&flag::kMerge, nullptr, nullptr}, RunMerge},
    {"rekey", {&flag::kRekey, nullptr, nullptr}, RunRekey},
    {"set, unset and take", {&flag::kSet, &flag::kUnset, &flag::kTake}, RunChanges},
    {"edit", {nullptr, nullptr, nullptr}, RunEdit},
};

}  // namespace

outcome::Result<int> EditEnv(const cli::Context& ctx) {
    // The settings' one pass, before any file is read: the format setting is checked now,
    // the keys made from what it found when a mode needs them.
    const keyring::SettingsOfTheRun settings;
    if (auto r = settings.Format(); !r) return std::unexpected(outcome::Failure(r.error()));
    const Mode* chosen = &kModes[std::size(kModes) - 1];
    for (const Mode& mode : kModes)
        if (std::any_of(mode.chosenBy.begin(), mode.chosenBy.end(),
                        [&](const cli::Flag* f) { return f && cli::Given(ctx, *f); })) {
            chosen = &mode;
            break;
        }
    return chosen->run(ctx);
}

}  // namespace editing
