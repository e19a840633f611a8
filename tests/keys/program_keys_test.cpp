// The environment that a program run, an editor and a key command get: every key setting
// left out, in every form and (where names have no case) in any case; the rest kept.
#include "common/keys/program_keys.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

TEST(ProgramKeys, TheEnvironmentWithoutKeySettings) {
    std::vector<std::string> entries = {"=C:=C:\\work", "PATH=/bin", "ENV_ENCRYPTOR_DEBUG=1", "EDITOR=vi",
                                        "ENV_ENCRYPTOR_KEY_COMMAND_TIMEOUT=5"};
    const std::vector<std::string> kept = entries;
    for (const utils::KeySettingName& s : utils::kKeySettingNames) {
        entries.push_back(std::string(s.name) + "=secret");
        std::string lower = std::string(s.name) + "=secret";
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        entries.push_back(lower);
    }
    std::vector<const char*> env;
    for (const std::string& e : entries) env.push_back(e.c_str());

    // Names without case (Windows): every key setting goes, in either case.
    std::vector<std::string> withoutCase;
    for (const char* e : keyring::WithoutKeySettings(env, true)) withoutCase.emplace_back(e);
    EXPECT_EQ(withoutCase, kept);

    // Names with case: only the settings as the list spells them go.
    std::vector<std::string> withCase;
    for (const char* e : keyring::WithoutKeySettings(env, false)) withCase.emplace_back(e);
    std::vector<std::string> lowerKept = kept;
    for (const std::string& e : entries)
        if (e[0] == 'e') lowerKept.push_back(e);
    EXPECT_EQ(withCase, lowerKept);
}
