// The reading side run as a process: what the encryptor wrote comes back exactly, to a
// pipe, a new file, one value or the names; every refusal writes nothing.
#include "e2e/e2e.hpp"

using namespace e2e;

namespace {

const std::string kNotPrintable = "decrypted text is not printable: wrong key material or a damaged file";

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::string label(const std::vector<std::string>& args) {
    std::string l;
    for (const auto& a : args) l += "[" + a + "]";
    return l;
}

}  // namespace

TEST_F(E2E, DecryptorGivesBackTheEncryptorsTextExactly) {
    const std::string texts[] = {
        "A=1\nB=2\n",
        std::string("BIN=\0\x1b[2J\xff\r\n", 12),
        "",
        std::string(300000, 'x') + "\n",
    };
    for (const std::string& text : texts) {
        WriteFile(dir / "app.env", text);
        ASSERT_EQ(tool({"-i", "app.env", "-e", "PASS=ab #1"}).status, 0);
        auto r = decryptor({"-i", "app.cenv"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, text + "\nPASS=ab #1\n") << text.size();
    }
    // An independent encryption, with an editor's line end after the text.
    encryptTo("own.cenv", "K=v\n");
    WriteFile(dir / "own.cenv", ReadFile(dir / "own.cenv") + "\r\n");
    EXPECT_EQ(decryptor({"-i", "own.cenv"}).out, "K=v\n");
}

TEST_F(E2E, DecryptorPrintsOneValueOrTheNames) {
    WriteFile(dir / "app.env",
              "\xEF\xBB\xBF# settings\nA=1\nexport B='x y'\nKEY=\"-----BEGIN-----\nabc\n-----END-----\"\nA=2\n"
              "U=caf\xC3\xA9 \xE6\x97\xA5\n");
    ASSERT_EQ(tool({"-i", "app.env", "-e", "PASS=ab #1", "-e", "B=override"}).status, 0);
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-g", "A"}, "2\n"},
        {{"-g", "B"}, "override\n"},
        {{"--get=PASS"}, "ab #1\n"},
        {{"-g", "KEY"}, "-----BEGIN-----\nabc\n-----END-----\n"},
        {{"-g", "U"}, "caf\xC3\xA9 \xE6\x97\xA5\n"},
        {{"-l"}, "A\nB\nKEY\nU\nPASS\n"},
        {{"--list=true"}, "A\nB\nKEY\nU\nPASS\n"},
    };
    for (const auto& [args, want] : cases) {
        std::vector<std::string> all = {"-i", "app.cenv"};
        all.insert(all.end(), args.begin(), args.end());
        auto r = decryptor(all);
        EXPECT_EQ(r.status, 0) << label(args);
        EXPECT_EQ(r.out, want) << label(args);
        EXPECT_EQ(r.err, "") << label(args);
    }
}

TEST_F(E2E, DecryptorFailuresWriteNothing) {
    const std::string notFound = SystemTextFor(Fault::FileNotFound);
    WriteFile(dir / "plain.env", "A=secret\n");
    encryptTo("good.cenv", "A=1\n");
    // Long enough that random bytes (a wrong key) never pass for text by chance.
    encryptTo("long.cenv", "A=1\n" + std::string(100, 'x') + "=1\n");
    encryptTo("bad.cenv", "A=1\nB='secret\n");
    encryptTo("zero.cenv", std::string("A=se\0cret\n", 10));
    fs::create_directory(dir.path() / "folder");
    const std::string wrongKey(kMaterial.size(), 'a');
    const struct {
        std::vector<std::string> args;
        Env env;
        std::string message;
    } cases[] = {
        {{}, {}, "input filename not specified"},
        {{"-g", "A"}, {}, "input filename not specified"},
        // Action errors come before anything is read.
        {{"-i", "missing.cenv", "-o", "x.env", "-g", "A"}, {}, "-o, -g, -l and a program to run exclude one another"},
        {{"-i", "missing.cenv", "-g", "A", "-l"}, {}, "-o, -g, -l and a program to run exclude one another"},
        {{"-i", "missing.cenv", "-o", "", "-l"}, {}, "-o, -g, -l and a program to run exclude one another"},
        {{"-i", "missing.cenv"}, {}, "open missing.cenv: " + notFound + " (fileName: missing.cenv)"},
        {{"-i", "folder"}, {}, InputDirectoryMessage("folder") + " (fileName: folder)"},
        {{"-i", "plain.env"}, {}, "not an encrypted env file: plain.env: not base64 at offset 1"},
        {{"-i", "good.cenv"},
         {{"ENV_ENCRYPTOR_KEY_MASK", std::nullopt}},
         "key material not configured: set ENV_ENCRYPTOR_KEY_MATERIAL and ENV_ENCRYPTOR_KEY_MASK"},
        {{"-i", "good.cenv", "-g", "B"}, {}, "variable not set: B"},
        {{"-i", "good.cenv", "-g", "a"}, {}, "variable not set: a"},
        {{"-i", "good.cenv", "-g", ""}, {}, "variable not set: "},
        {{"-i", "bad.cenv", "-l"}, {}, "env text line 2: unterminated quote"},
        {{"-i", "zero.cenv", "-g", "A"}, {}, kNotPrintable},
        {{"-i", "long.cenv", "-l"}, {{"ENV_ENCRYPTOR_KEY_MATERIAL", wrongKey}}, kNotPrintable},
        {{"-i", "good.cenv", "-o", "good.cenv"}, {}, "open good.cenv: " + SystemTextFor(Fault::FileExists)},
        {{"-i", "good.cenv", "-o", "folder"}, {}, "open folder: " + SystemTextFor(Fault::FileExists)},
    };
    const auto before = files();
    for (const auto& c : cases) {
        ProcessOptions o;
        o.env = c.env;
        auto r = decryptor(c.args, o);
        EXPECT_EQ(r.status, 1) << label(c.args);
        EXPECT_EQ(r.out, "") << label(c.args);
        expectFailureLine(r.err, c.message);
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << label(c.args);
        EXPECT_EQ(files(), before) << label(c.args);
    }
}

TEST_F(E2E, DecryptorWritesANewFileOnly) {
    WriteFile(dir / "app.env", "A=1\n");
    ASSERT_EQ(tool({"-i", "app.env"}).status, 0);
    auto r = decryptor({"-i", "app.cenv", "-o", "plain.env"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(ReadFile(dir / "plain.env"), "A=1\n\n");
    // The operator's round trip: edit, encrypt again, and read it back.
    WriteFile(dir / "plain.env", ReadFile(dir / "plain.env") + "B=2\n");
    ASSERT_EQ(tool({"-i", "plain.env", "-o", "app2.cenv"}).status, 0);
    EXPECT_EQ(decryptor({"-i", "app2.cenv"}).out, "A=1\n\nB=2\n\n");

    // An existing file stays byte for byte as it was.
    WriteFile(dir / "old.env", "keep me");
    auto exists = decryptor({"-i", "app.cenv", "-o", "old.env"});
    EXPECT_EQ(exists.status, 1);
    expectFailureLine(exists.err, "open old.env: " + SystemTextFor(Fault::FileExists));
    EXPECT_EQ(ReadFile(dir / "old.env"), "keep me");
    EXPECT_EQ(files().size(), 5u);  // app.env app.cenv plain.env app2.cenv old.env: no temporary file
}

TEST_F(E2E, DecryptorHelpAndUsageFollowTheSameRules) {
    auto help = decryptor({"-i", "x.cenv", "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, kDecryptorRoot);
    EXPECT_EQ(decryptor({"help"}).out, kDecryptorRoot);
    std::string helpScreen = kHelpShortScreen;
    for (std::size_t p; (p = helpScreen.find("env-encryptor")) != std::string::npos;)
        helpScreen.replace(p, 13, kDecryptorName);
    EXPECT_EQ(decryptor({"h", "help"}).out, helpScreen);
    auto topic = decryptor({"help", "x"});
    EXPECT_EQ(topic.status, 3);
    EXPECT_EQ(topic.err, "No help topic for 'x'\n");
    auto usage = decryptor({"-e", "A=1"});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out, "Incorrect Usage: flag provided but not defined: -e\n\n" + kDecryptorRoot);
    expectFailureLine(usage.err, "flag provided but not defined: -e");
    auto boolean = decryptor({"--list=maybe"});
    EXPECT_EQ(boolean.status, 1);
    expectFailureLine(boolean.err, "invalid boolean value \"maybe\" for -list: parse error");
}
