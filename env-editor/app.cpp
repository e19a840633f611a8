// env-editor's command-line declaration: its flags, screens and action, used by its main
// and by the command-line fuzz target alike.
#include <algorithm>
#include <iterator>
#include <string>

#include "common/cli/run.hpp"
#include "common/core/utils/settings.hpp"
#include "common/system/platform_rules.hpp"
#include "editing.hpp"

namespace editing {
namespace {

// A merge takes its files as arguments and changes nothing else; the set-up of a clone
// reads and changes no file of -i; a side taken is no re-keying.
constexpr const cli::Flag* kMerge[] = {&flag::kMerge};
constexpr const cli::Flag* kGitSetup[] = {&flag::kGitSetup};
constexpr const cli::Flag* kInput[] = {&flag::kInputFile};
constexpr const cli::Flag* kChanges[] = {&flag::kSet, &flag::kUnset};
constexpr const cli::Flag* kTake[] = {&flag::kTake};
constexpr const cli::Flag* kRekey[] = {&flag::kRekey};
constexpr const cli::Flag* kForce[] = {&flag::kForce};
constexpr cli::Excluded kMergeAndTheRest[] = {{kMerge}, {kInput}, {kChanges}, {kTake}, {kRekey}};
constexpr cli::Excluded kGitSetupAndTheRest[] = {{kGitSetup}, {kMerge}, {kInput}, {kChanges},
                                                 {kTake},     {kRekey}, {kForce}};
constexpr cli::Excluded kTakeAndRekey[] = {{kTake}, {kRekey}};
constexpr cli::Exclusion kExclusions[] = {{cli::Exclusion::Kind::FirstAgainstTheRest, kGitSetupAndTheRest},
                                          {cli::Exclusion::Kind::FirstAgainstTheRest, kMergeAndTheRest},
                                          {cli::Exclusion::Kind::EachOther, kTakeAndRekey}};

}  // namespace

cli::App App() {
    auto notes = [] {
        auto listed = cli::SettingNotes(utils::kKeySettingNames, [](auto& s) { return s.role != utils::KeyRole::New; });
        // ("six": as many as the list has settings of the new key, in words.)
        static constexpr std::string_view kCounts[] = {"no",    "one",   "two",  "three", "four",   "five",  "six",
                                                       "seven", "eight", "nine", "ten",   "eleven", "twelve"};
        const auto forms = std::count_if(std::begin(utils::kKeySettingNames), std::end(utils::kKeySettingNames),
                                         [](const auto& k) { return k.role == utils::KeyRole::New; });
        // (The note's text is a view: it is kept for the run.)
        static const std::string note =
            "the same " + std::string(kCounts[forms]) + " for --rekey: the key to change to";
        listed.push_back({"ENV_ENCRYPTOR_NEW_KEY_*", note});
        return listed;
    };
    return cli::App{
        .description = "Changes an encrypted env file",
        .flags = flag::kAll,
        .action = EditEnv,
        .screen =
            {
                .usage = {"-i FILE", "-i FILE (-s NAME=VALUE | -s NAME | -u NAME)... [--rekey]",
                          "-i FILE [--take SIDE[:NAME,...]]... [-s NAME=VALUE | -u NAME]...", "-i FILE... --rekey",
                          "--merge BASE OURS THEIRS [MARKER-SIZE [PATH]]", "--git-setup", "-h | help | --version"},
                .afterHelp = {},
                .settings = std::move(notes),
                .otherSettings = {{utils::kFormatSetting, utils::kFormatSettingHolds},
                                  {sys::kKeyCommandTimeoutSetting,
                                   "the seconds a key command may take (0: no limit; 60 without a terminal)"}},
            },
        .version = ENV_TOOLS_VERSION,
        .argumentsAfterSeparator = true,
        .exclusions = kExclusions,
    };
}

}  // namespace editing
