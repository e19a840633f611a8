// The environment a program run gets, as a table on both builds.
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using decryption::EnvVar;
using decryption::MergeEnvironment;

namespace {

std::vector<EnvVar> vars(std::vector<std::pair<std::string, std::string>> pairs) {
    std::vector<EnvVar> out;
    for (auto& [n, v] : pairs) out.push_back(EnvVar{n, utils::SecureBytes(v.begin(), v.end())});
    return out;
}

std::vector<std::string> merged(const std::vector<std::string>& inherited, const std::vector<EnvVar>& file,
                                bool ignoreCase) {
    auto env = MergeEnvironment(inherited, file, ignoreCase);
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
