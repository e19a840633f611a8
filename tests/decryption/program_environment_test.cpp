// The environment a program run gets, as a table on both builds.
#include "program_environment.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using decryption::EnvVar;
using decryption::MergeEnvironment;

namespace {

// The variables of pairs, as views of strings kept for the whole test run.
std::vector<EnvVar> vars(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static std::deque<std::string> kept;
    std::vector<EnvVar> out;
    for (const auto& [n, v] : pairs) {
        const std::string_view name = kept.emplace_back(n);
        out.push_back(EnvVar{name, utils::AsBytes(kept.emplace_back(v))});
    }
    return out;
}

std::vector<std::string> merged(const std::vector<std::string>& inherited, const std::vector<EnvVar>& file,
                                bool ignoreCase) {
    std::vector<const char*> entries;
    for (const std::string& e : inherited) entries.push_back(e.c_str());
    utils::SecureBytes storage;
    auto env = MergeEnvironment(entries, file, ignoreCase, storage);
    return std::vector<std::string>(env.begin(), env.end());
}

}  // namespace

TEST(RunEnvironment, TheFileWinsAndTheKeyStaysBehind) {
    const std::vector<std::string> inherited = {"HOME=/root",
                                                "A=old",
                                                "ENV_ENCRYPTOR_KEY_MATERIAL=aa",
                                                "A=second",
                                                "ENV_ENCRYPTOR_KEY_MASK=00",
                                                "path=/lower",
                                                "ENV_ENCRYPTOR_DEBUG=1",
                                                "EMPTY=",
                                                "=C:=C:\\dir",
                                                "NOEQUALS"};
    const struct {
        std::vector<EnvVar> file;
        bool ignoreCase;
        std::vector<std::string> want;
    } cases[] = {
        // Every inherited entry of a name the file sets goes, the duplicate too; the key settings go.
        {vars({{"A", "new"}, {"PATH", "/bin"}}),
         false,
         {"HOME=/root", "path=/lower", "ENV_ENCRYPTOR_DEBUG=1", "EMPTY=", "=C:=C:\\dir", "NOEQUALS", "A=new",
          "PATH=/bin"}},
        // Names without case: PATH replaces path; of a and A in the file the later wins.
        {vars({{"A", "1"}, {"PATH", "/bin"}, {"a", "2"}}),
         true,
         {"HOME=/root", "ENV_ENCRYPTOR_DEBUG=1", "EMPTY=", "=C:=C:\\dir", "NOEQUALS", "PATH=/bin", "a=2"}},
        // The file may set the key settings itself; a multi-line value stays whole.
        {vars({{"ENV_ENCRYPTOR_KEY_MASK", "ff"}, {"PEM", "-----BEGIN-----\nabc\n-----END-----"}}),
         false,
         {"HOME=/root", "A=old", "A=second", "path=/lower", "ENV_ENCRYPTOR_DEBUG=1", "EMPTY=", "=C:=C:\\dir",
          "NOEQUALS", "ENV_ENCRYPTOR_KEY_MASK=ff", "PEM=-----BEGIN-----\nabc\n-----END-----"}},
        {vars({{"env_encryptor_key_material", "x"}}),
         false,
         {"HOME=/root", "A=old", "A=second", "path=/lower", "ENV_ENCRYPTOR_DEBUG=1", "EMPTY=", "=C:=C:\\dir",
          "NOEQUALS", "env_encryptor_key_material=x"}},
        {vars({{"env_encryptor_key_material", "x"}}),
         true,
         {"HOME=/root", "A=old", "A=second", "path=/lower", "ENV_ENCRYPTOR_DEBUG=1", "EMPTY=", "=C:=C:\\dir",
          "NOEQUALS", "env_encryptor_key_material=x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(merged(inherited, c.file, c.ignoreCase), c.want) << c.ignoreCase;
}

TEST(RunEnvironment, ManyVariablesGoThroughTheTable) {
    // Past a handful of names the lookup changes; the result must not.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 40; ++i) pairs.emplace_back("V" + std::to_string(i), std::to_string(i));
    pairs.emplace_back("v3", "lower");
    const std::vector<std::string> inherited = {"V3=old", "KEEP=1", "v3=old", "ENV_ENCRYPTOR_KEY_MASK=00"};
    for (bool ignoreCase : {false, true}) {
        auto got = merged(inherited, vars(pairs), ignoreCase);
        std::vector<std::string> want = {"KEEP=1"};  // V3, v3 and the key setting go either way
        for (int i = 0; i < 40; ++i)
            if (!(ignoreCase && i == 3)) want.push_back("V" + std::to_string(i) + "=" + std::to_string(i));
        want.push_back("v3=lower");
        EXPECT_EQ(got, want) << ignoreCase;
    }
}

TEST(RunEnvironment, OnlyExactNamesGo) {
    // Names that merely start with a name the file sets, or with a key setting's name,
    // reach the program unchanged: with few names, with many, and without case. An entry
    // without "=" sets nothing and stays too.
    const std::vector<std::string> inherited = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/bus",
                                                "DB=old",
                                                "ENV_ENCRYPTOR_KEY_MATERIAL_BACKUP=b",
                                                "ENV_ENCRYPTOR_KEY_MATERIAL=aa",
                                                "DB_URL=u",
                                                "ENV_ENCRYPTOR_KEY_MASKED=m",
                                                "DB"};
    for (std::size_t extra : {0, 20})
        for (bool ignoreCase : {false, true}) {
            std::vector<std::pair<std::string, std::string>> pairs = {{"DB", "new"}};
            for (std::size_t i = 0; i < extra; ++i) pairs.emplace_back("X" + std::to_string(i), "x");
            std::vector<std::string> want = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/bus",
                                             "ENV_ENCRYPTOR_KEY_MATERIAL_BACKUP=b",
                                             "DB_URL=u",
                                             "ENV_ENCRYPTOR_KEY_MASKED=m",
                                             "DB",
                                             "DB=new"};
            for (std::size_t i = 0; i < extra; ++i) want.push_back("X" + std::to_string(i) + "=x");
            EXPECT_EQ(merged(inherited, vars(pairs), ignoreCase), want) << extra << " " << ignoreCase;
        }
}
