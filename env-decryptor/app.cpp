// env-decryptor's command-line declaration: its flags, screens and action, used by its
// main and by the command-line fuzz target alike.
#include "common/cli/run.hpp"
#include "common/core/utils/settings.hpp"
#include "common/system/platform_rules.hpp"
#include "decryption.hpp"

namespace decryption {
namespace {

// The output modes: the text (to standard output or a file, in a format or as it is), one
// value, the names, where each is set, the fingerprints, the key, the format, the check of
// files (whose files the positional arguments are), a program run; one at a time.
constexpr const cli::Flag* kText[] = {&flag::kFormat, &flag::kOutputFile};
constexpr const cli::Flag* kGet[] = {&flag::kGet};
constexpr const cli::Flag* kList[] = {&flag::kList};
constexpr const cli::Flag* kOrigins[] = {&flag::kOrigins};
constexpr const cli::Flag* kCheck[] = {&flag::kCheck};
constexpr const cli::Flag* kFingerprints[] = {&flag::kFingerprints};
constexpr const cli::Flag* kWhichKey[] = {&flag::kWhichKey};
constexpr const cli::Flag* kWhichFormat[] = {&flag::kWhichFormat};
constexpr cli::Excluded kOutputModes[] = {{kText},        {kGet},          {kList},
                                          {kOrigins},     {kFingerprints}, {kWhichKey},
                                          {kWhichFormat}, {kCheck},        {{}, "a program to run", &flag::kCheck}};
constexpr cli::Exclusion kExclusions[] = {{cli::Exclusion::Kind::EachOther, kOutputModes}};

}  // namespace

cli::App App() {
    return cli::App{
        .description = "Decrypts an encrypted env file",
        .flags = flag::kAll,
        .action = DecryptEnv,
        .screen =
            {
                .usage = {"-i FILE [-o FILE] [--format FORMAT]",
                          "-i FILE... (-g NAME | -l | --format FORMAT [-o FILE] | --origins | --fingerprints | "
                          "--which-key | --which-format)",
                          "-i FILE... -- PROGRAM [ARGUMENT...]", "--check [-i FILE]... [FILE...]",
                          "-h | help | --version"},
                .afterHelp = {},
                .settings =
                    [] {
                        return cli::SettingNotes(utils::kKeySettingNames,
                                                 [](auto& s) { return s.role != utils::KeyRole::New; });
                    },
                .otherSettings = {{utils::kFormatSetting, utils::kFormatSettingHolds},
                                  {sys::kKeyCommandTimeoutSetting,
                                   "the seconds a key command may take (0: no limit; 60 without a terminal)"}},
            },
        .version = ENV_TOOLS_VERSION,
        .argumentsAfterSeparator = true,
        .exclusions = kExclusions,
        .nothingAfterSeparator = "no program to run after --",
        .positionalsAreFilesOf = &flag::kCheck,
    };
}

}  // namespace decryption
