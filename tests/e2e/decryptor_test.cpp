// The reading side run as a process: what the encryptor wrote comes back exactly, to a
// pipe, a new file, one value or the names; every refusal writes nothing.
#include <cctype>
#include <sstream>

#include "common/core/utils/settings.hpp"
#include "common/envfile/formats.hpp"
#include "e2e/e2e.hpp"
#include "support/format_readers.hpp"

using namespace e2e;

namespace {

// The message for a text that fails the printable rule at byte n.
std::string notPrintableAt(std::size_t n) {
    return "decrypted text is not printable at byte " + std::to_string(n) +
           ": wrong key material, a damaged file, or a text that is not UTF-8";
}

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
        "TAB=\tx\r\nU=caf\xC3\xA9 \xE6\x97\xA5\n",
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
        // The encryptor appends "-e" pairs as they are: " #1" is a comment to every reader.
        {{"--get=PASS"}, "ab\n"},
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
        {{"-i", "missing.cenv", "-o", "x.env", "-g", "A"}, {}, "-o and -g exclude each other"},
        {{"-i", "missing.cenv", "-g", "A", "-l"}, {}, "-g and -l exclude each other"},
        {{"-i", "missing.cenv", "-o", "", "-l"}, {}, "-o and -l exclude each other"},
        {{"-i", "missing.cenv", "-o", "x.env", "--format", "sh", "-g", "A"}, {}, "--format and -g exclude each other"},
        {{"-i", "missing.cenv", "--format", "yaml"},
         {},
         "unknown format: yaml (env, sh, json, docker, powershell, github)"},
        // A "--" asks for a program, and that comes first.
        {{"-i", "missing.cenv", "--"}, {}, "no program to run after --"},
        {{"-i", "missing.cenv", "-l", "--"}, {}, "no program to run after --"},
        // The file is named once.
        {{"-i", "missing.cenv"}, {}, "open missing.cenv: " + notFound},
        {{"-i", "folder"}, {}, InputDirectoryMessage("folder")},
        {{"-i", "plain.env"}, {}, "not an encrypted env file: plain.env: not base64 at offset 1"},
        {{"-i", "good.cenv"},
         {{"ENV_ENCRYPTOR_KEY_MASK", std::nullopt}},
         "key material not configured: set ENV_ENCRYPTOR_KEY_MATERIAL and ENV_ENCRYPTOR_KEY_MASK"},
        {{"-i", "good.cenv", "-g", "B"}, {}, "variable not set: B"},
        {{"-i", "good.cenv", "-g", ""}, {}, "variable not set: "},
        {{"-i", "bad.cenv", "-l"}, {}, "env text line 2: unterminated quote"},
        {{"-i", "zero.cenv", "-g", "A"}, {}, notPrintableAt(4)},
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

TEST_F(E2E, ATextThatIsNotTextReachesNoOutput) {
    // A wrong key gives random bytes; a right key with a text in another encoding fails
    // the same rule, with a message that names the likely cause. Wherever the text was to
    // go, nothing is written: no byte to a pipe, no file, no value, no program run.
    encryptTo("long.cenv", "A=1\n" + std::string(100, 'x') + "=1\n");
    encryptTo("latin1.cenv", "OK=1\nNAME=caf\xe9\n");
    encryptTo("escape.cenv", "A=\x1b[2J\n");
    encryptTo("utf16.cenv", std::string("\xFF\xFE"
                                        "A\0=\0"
                                        "1\0\n\0",
                                        10));
    encryptTo("utf16be.cenv", std::string("\xFE\xFF"
                                          "\0A\0=\0"
                                          "1\0\n",
                                          10));
    const std::string wrongKey(kMaterial.size(), 'a');
    const std::string utf16 = "decrypted text is UTF-16: save the env file as UTF-8 and encrypt it again";
    const struct {
        std::string file;
        bool wrong;
        std::string message;  // empty: the not-printable message at some byte
    } texts[] = {
        {"long.cenv", true, ""},
        {"latin1.cenv", false, notPrintableAt(13)},
        {"escape.cenv", false, notPrintableAt(2)},
        {"utf16.cenv", false, utf16},
        {"utf16be.cenv", false, utf16},
    };
    const std::vector<std::vector<std::string>> outputs = {
        {}, {"-o", "new.env"}, {"-g", "A"}, {"-l"}, {"--", NativePath(SHOW_PROCESS_EXE), "show"}};
    const auto before = files();
    for (const auto& t : texts)
        for (const auto& output : outputs) {
            std::vector<std::string> args = {"-i", t.file};
            args.insert(args.end(), output.begin(), output.end());
            ProcessOptions o;
            if (t.wrong) o.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", wrongKey}};
            auto r = decryptor(args, o);
            EXPECT_EQ(r.status, 1) << label(args);
            EXPECT_EQ(r.out, "") << label(args);
            if (t.message.empty())
                EXPECT_TRUE(r.err.find(" decrypted text is not printable at byte ") != std::string::npos &&
                            r.err.ends_with(": wrong key material, a damaged file, or a text that is not UTF-8\n"))
                    << r.err;
            else
                expectFailureLine(r.err, t.message);
            EXPECT_EQ(files(), before) << label(args);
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
    // Standard output holds data only (eval "$(env-decryptor ... --formt sh)" runs no
    // screen): the usage error goes to standard error, before the failure line.
    auto usage = decryptor({"-e", "A=1"});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out, "");
    const std::string usageText = "Incorrect Usage: flag provided but not defined: -e\n\n" + kDecryptorRoot;
    ASSERT_TRUE(usage.err.starts_with(usageText)) << usage.err;
    expectFailureLine(usage.err.substr(usageText.size()), "flag provided but not defined: -e");
    auto boolean = decryptor({"--list=maybe"});
    EXPECT_EQ(boolean.status, 1);
    EXPECT_EQ(boolean.out, "");
    const std::string booleanText = "Incorrect Usage: invalid boolean value \"maybe\" for -list: parse error\n\n";
    ASSERT_TRUE(boolean.err.starts_with(booleanText)) << boolean.err;
    expectFailureLine(boolean.err.substr(booleanText.size() + kDecryptorRoot.size()),
                      "invalid boolean value \"maybe\" for -list: parse error");
    auto helpUsage = decryptor({"help", "-x"});
    EXPECT_EQ(helpUsage.status, 1);
    EXPECT_EQ(helpUsage.out, "");
    EXPECT_TRUE(helpUsage.err.starts_with("Incorrect Usage: flag provided but not defined: -x\n\n")) << helpUsage.err;

    // The version: the shown name and the project's version; the encryptor has none.
    auto version = decryptor({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex(kDecryptorName + " [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
    EXPECT_EQ(version.err, "");
    auto none = tool({"--version"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "Incorrect Usage: flag provided but not defined: -version\n\n" + kRoot);
}

namespace {

// What the show_process program printed: its arguments and its environment.
struct Shown {
    std::vector<std::string> args, env;
    std::string pid;
    std::map<std::string, std::string> state;  // core, pipe, blocked (POSIX)
};

Shown parseShown(const std::string& out) {
    Shown s;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        auto sp = line.find(' ');
        const std::string key = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "arg")
            s.args.push_back(FromHex(rest));
        else if (key == "env")
            s.env.push_back(FromHex(rest));
        else if (key == "pid")
            s.pid = rest;
        else
            s.state[key] = rest;
    }
    return s;
}

// The values the environment holds for name (compared as the platform compares names).
std::vector<std::string> valuesOf(const Shown& s, const std::string& name) {
    std::vector<std::string> values;
    auto fold = [](std::string n) {
        if (kWindows)
            for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return n;
    };
    for (const auto& e : s.env) {
        auto eq = e.find('=', e.starts_with('=') ? 1 : 0);
        if (fold(e.substr(0, eq)) == fold(name)) values.push_back(eq == std::string::npos ? "" : e.substr(eq + 1));
    }
    return values;
}

const std::string kShow = NativePath(SHOW_PROCESS_EXE);

}  // namespace

TEST_F(E2E, ProgramRunGetsTheFilesVariables) {
    encryptTo("app.cenv",
              "A=file\nB=1\nB=2\nPEM=\"-----BEGIN KEY-----\nabc\n-----END KEY-----\"\nU=caf\xC3\xA9 \xE6\x97\xA5\n");
    ProcessOptions o;
    o.env = {{"A", "inherited"}, {"KEEP", "kept"}, {"U", "old"}};
    auto r = decryptor({"-i", "app.cenv", "--", kShow, "show"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Shown s = parseShown(r.out);
    EXPECT_EQ(valuesOf(s, "A"), std::vector<std::string>{"file"});
    EXPECT_EQ(valuesOf(s, "B"), std::vector<std::string>{"2"});
    EXPECT_EQ(valuesOf(s, "PEM"), std::vector<std::string>{"-----BEGIN KEY-----\nabc\n-----END KEY-----"});
    EXPECT_EQ(valuesOf(s, "U"), std::vector<std::string>{"caf\xC3\xA9 \xE6\x97\xA5"});
    EXPECT_EQ(valuesOf(s, "KEEP"), std::vector<std::string>{"kept"});
    // The program gets its settings, not the key to all of them.
    EXPECT_TRUE(valuesOf(s, "ENV_ENCRYPTOR_KEY_MATERIAL").empty());
    EXPECT_TRUE(valuesOf(s, "ENV_ENCRYPTOR_KEY_MASK").empty());
    for (const auto& e : s.env) EXPECT_EQ(e.find(std::string(kMaterial)), std::string::npos) << e;

    // Unless the file sets one itself.
    encryptTo("key.cenv", "ENV_ENCRYPTOR_KEY_MASK=ff\n");
    auto own = decryptor({"-i", "key.cenv", "--", kShow, "show"});
    EXPECT_EQ(valuesOf(parseShown(own.out), "ENV_ENCRYPTOR_KEY_MASK"), std::vector<std::string>{"ff"});
}

TEST_F(E2E, ProgramRunGetsItsArgumentsExactly) {
    encryptTo("app.cenv", "A=1\n");
    const std::vector<std::string> awkward = {"show",
                                              "",
                                              "two words",
                                              "tab\there",
                                              "\"quoted\"",
                                              "a\"b",
                                              "back\\slash",
                                              "trailing\\",
                                              "trailing two\\\\",
                                              "before\\\"quote",
                                              "caf\xC3\xA9 \xE6\x97\xA5",
                                              "%PATH%",
                                              "$HOME",
                                              "a&b|c<d>e^f",
                                              "-i",
                                              "--",
                                              "help",
                                              "*"};
    std::vector<std::string> args = {"-i", "app.cenv", "--", kShow};
    args.insert(args.end(), awkward.begin(), awkward.end());
    auto r = decryptor(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {kShow};
    want.insert(want.end(), awkward.begin(), awkward.end());
    EXPECT_EQ(parseShown(r.out).args, want);
}

TEST_F(E2E, ProgramRunEndsWithTheProgramsStatus) {
    encryptTo("app.cenv", "A=1\n");
    for (int status : {0, 1, 42}) {
        auto r = decryptor({"-i", "app.cenv", "--", kShow, "exit", std::to_string(status)});
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.out + r.err, "") << status;
    }
    auto missing = decryptor({"-i", "app.cenv", "--", "no-such-program-here"});
    EXPECT_EQ(missing.status, 127);
    expectFailureLine(missing.err, "program not found: no-such-program-here");

    // A program in the current folder is not found when PATH does not name that folder.
    const std::string local = kWindows ? "local-program.exe" : "local-program";
    fs::copy_file(SHOW_PROCESS_EXE, dir.path() / local);
    ProcessOptions o;
    o.env = {{"PATH", NativePath(fs::path(SHOW_PROCESS_EXE).parent_path().parent_path().string())}};
    auto here = decryptor({"-i", "app.cenv", "--", "local-program", "exit", "5"}, o);
    EXPECT_EQ(here.status, 127);
    expectFailureLine(here.err, "program not found: local-program");
    o.env = {{"PATH", NativePath(dir.path().string())}};
    EXPECT_EQ(decryptor({"-i", "app.cenv", "--", "local-program", "exit", "5"}, o).status, 5);

    // The other failures end as everywhere, before anything is started.
    auto both = decryptor({"-i", "app.cenv", "-l", "--", kShow, "exit", "5"});
    EXPECT_EQ(both.status, 1);
    expectFailureLine(both.err, "-l and a program to run exclude each other");
    auto help = decryptor({"-i", "app.cenv", "help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, kDecryptorRoot);
    // After "--" the first word is the program, whatever it is.
    ProcessOptions none;
    none.env = {{"PATH", NativePath(dir.path().string())}};
    auto named = decryptor({"-i", "app.cenv", "--", "help"}, none);
    EXPECT_EQ(named.status, 127);
    EXPECT_EQ(named.out, "");
    expectFailureLine(named.err, "program not found: help");
    encryptTo("bad.cenv", "A='open\n");
    auto grammar = decryptor({"-i", "bad.cenv", "--", kShow, "exit", "5"});
    EXPECT_EQ(grammar.status, 1);
    expectFailureLine(grammar.err, "env text line 1: unterminated quote");
}

TEST_F(E2E, DecryptorReadsStandardInputForADash) {
    encryptTo("app.cenv", "A=1\nB=2\n");
    ProcessOptions o;
    o.stdinData = ReadFile(dir / "app.cenv");
    auto names = decryptor({"-i", "-", "-l"}, o);
    EXPECT_EQ(names.status, 0) << names.err;
    EXPECT_EQ(names.out, "A\nB\n");
    o.stdinData = "abc";
    auto bad = decryptor({"-i", "-"}, o);
    EXPECT_EQ(bad.status, 1);
    expectFailureLine(bad.err, "not an encrypted env file: standard input: length not a multiple of 4");
    o.stdinData = std::nullopt;
    auto empty = decryptor({"-i", "-"}, o);
    EXPECT_EQ(empty.status, 1);
    expectFailureLine(empty.err, "not an encrypted env file: standard input: shorter than the IV");
}

TEST_F(E2E, AReaderThatHasGoneEndsTheRunWithoutAMessage) {
    // As a write to a closed pipe ends cat: by SIGPIPE on POSIX (141), status 1 on Windows.
    encryptTo("app.cenv", "A=1\n");
    const int ended = kWindows ? 1 : 128 + 13;
    for (const std::vector<std::string>& asked : {std::vector<std::string>{}, {"-g", "A"}, {"-l"}}) {
        std::vector<std::string> args = {"-i", "app.cenv"};
        args.insert(args.end(), asked.begin(), asked.end());
        ProcessOptions o;
        o.out = Sink::ReaderGone;
        auto r = decryptor(args, o);
        EXPECT_EQ(r.status, ended) << label(args);
        EXPECT_EQ(r.err, "") << label(args);
    }
    // The help screens keep their own rule.
    ProcessOptions o;
    o.out = Sink::ReaderGone;
    EXPECT_EQ(decryptor({"-h"}, o).status, 0);
}

TEST_F(E2E, NamesFollowThePlatformsRuleForCase) {
    // Windows names have no case: what -g and -l show is what a program will see.
    encryptTo("app.cenv", "DB_URL=first\nB=1\ndb_url=second\n");
    auto got = decryptor({"-i", "app.cenv", "-g", "DB_URL"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, kWindows ? "second\n" : "first\n");
    EXPECT_EQ(decryptor({"-i", "app.cenv", "-l"}).out, kWindows ? "db_url\nB\n" : "DB_URL\nB\ndb_url\n");
    auto other = decryptor({"-i", "app.cenv", "-g", "b"});
    if (kWindows) {
        EXPECT_EQ(other.out, "1\n");
    } else {
        EXPECT_EQ(other.status, 1);
        expectFailureLine(other.err, "variable not set: b");
    }
}

TEST_F(E2E, KeySettingsFromFilesAsServiceManagersHandThemOver) {
    // A service manager's credentials: a folder named by CREDENTIALS_DIRECTORY, the key in
    // a file there, the setting naming it (as "%d/envkey" in a unit gives it).
    encryptTo("app.cenv", "A=1\n");
    fs::create_directory(dir.path() / "credentials");
    WriteFile(dir / "credentials/envkey", std::string(kMaterial) + "\n");
    const std::string credentials = NativePath(dir / "credentials");
    ProcessOptions o;
    o.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::nullopt},
             {"CREDENTIALS_DIRECTORY", credentials},
             {"ENV_ENCRYPTOR_KEY_MATERIAL_FILE", credentials + (kWindows ? "\\envkey" : "/envkey")}};
    auto r = decryptor({"-i", "app.cenv", "-g", "A"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    // The program gets its settings: not the key's settings, the credentials folder still.
    auto run = decryptor({"-i", "app.cenv", "--", NativePath(SHOW_PROCESS_EXE), "show"}, o);
    ASSERT_EQ(run.status, 0) << run.err;
    const Shown s = parseShown(run.out);
    EXPECT_TRUE(valuesOf(s, "ENV_ENCRYPTOR_KEY_MATERIAL_FILE").empty());
    EXPECT_EQ(valuesOf(s, "CREDENTIALS_DIRECTORY"), std::vector<std::string>{credentials});
    // Both ways at once, and a file that is not there.
    o.env.push_back({"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial)});
    auto twice = decryptor({"-i", "app.cenv"}, o);
    EXPECT_EQ(twice.status, 1);
    expectFailureLine(twice.err, "ENV_ENCRYPTOR_KEY_MATERIAL given twice: in the environment and as a file");
    EXPECT_EQ(twice.out, "");
}

// Every key setting, each set alone in the inherited environment, reaches neither a
// program run nor an editor.
TEST_F(E2E, NoKeySettingReachesAProgramOrAnEditor) {
    encryptTo("app.cenv", "A=1\n");
    WriteFile(dir / "material", std::string(kMaterial) + "\n");
    WriteFile(dir / "mask", std::string(kMask) + "\n");
    const std::string editorCommand = QuoteWindowsCommandLine({kShow, "show"});
    for (const utils::KeySettingName& s : utils::kKeySettingNames) {
        ProcessOptions o;
        const std::string name = s.name;
        // The setting in its form: the current key's alone in place of the value given, every
        // other key's with its pair in the same form.
        const std::string suffix = s.form == utils::SettingForm::File      ? "_FILE"
                                   : s.form == utils::SettingForm::Command ? "_COMMAND"
                                                                           : "";
        const std::string base = name.substr(0, name.size() - suffix.size());
        const bool mask = base.ends_with("_MASK");
        const std::string other =
            mask ? base.substr(0, base.size() - 4) + "MATERIAL" : base.substr(0, base.size() - 8) + "MASK";
        auto given = [&](const std::string& setting, bool isMask) {
            const std::filesystem::path file = dir / (isMask ? "mask" : "material");
            if (s.form == utils::SettingForm::File) return NativePath(file.string());
            if (s.form == utils::SettingForm::Command) return PrintFileCommand(file.string());
            (void)setting;
            return isMask ? std::string(kMask) : std::string(kMaterial);
        };
        if (s.role == utils::KeyRole::Current) {
            if (s.form != utils::SettingForm::Value) o.env.push_back({base, std::nullopt});
        } else {
            o.env.push_back({other + suffix, given(other, !mask)});
        }
        if (s.role != utils::KeyRole::Current || s.form != utils::SettingForm::Value)
            o.env.push_back({name, given(base, mask)});
        auto run = decryptor({"-i", "app.cenv", "--", kShow, "show"}, o);
        ASSERT_EQ(run.status, 0) << name << ": " << run.err;
        o.env.push_back({"EDITOR", editorCommand});
        auto edit = editor({"-i", "app.cenv"}, o);
        ASSERT_EQ(edit.status, 0) << name << ": " << edit.err;
        for (const auto* shown : {&run, &edit}) {
            const Shown got = parseShown(shown->out);
            ASSERT_FALSE(got.env.empty()) << name;
            for (const utils::KeySettingName& k : utils::kKeySettingNames)
                EXPECT_TRUE(valuesOf(got, k.name).empty()) << k.name << " reached a program with " << name << " set";
        }
    }
}

// --format: the variables in the form another tool reads, to standard output or a new
// file; what a form cannot carry fails before any output; names keep their case.
TEST_F(E2E, DecryptorWritesTheFormsToolsTake) {
    encryptTo("app.cenv", "# c\nA=1\nPASS=\"it's\"\nMULTI=\"x\ny\"\nA=2\nlower=v\n");
    auto ps = decryptor({"-i", "app.cenv", "--format", "powershell"});
    ASSERT_EQ(ps.status, 0) << ps.err;
    auto back = format_readers::PowerShell(ps.out);
    ASSERT_TRUE(back.has_value()) << ps.out;
    EXPECT_EQ(*back, (format_readers::Vars{{"A", "2"}, {"PASS", "it's"}, {"MULTI", "x\ny"}, {"lower", "v"}}));
    auto env = decryptor({"-i", "app.cenv", "--format", "env"});
    EXPECT_EQ(env.out, "# c\nA=1\nPASS=\"it's\"\nMULTI=\"x\ny\"\nA=2\nlower=v\n");
    ASSERT_EQ(decryptor({"-i", "app.cenv", "--format", "github", "-o", "gh.env"}).status, 0);
    auto gh = format_readers::GitHub(ReadFile(dir / "gh.env"));
    ASSERT_TRUE(gh.has_value());
    EXPECT_EQ(gh->size(), 4u);
    auto docker = decryptor({"-i", "app.cenv", "--format", "docker", "-o", "d.env"});
    EXPECT_EQ(docker.status, 1);
    expectFailureLine(docker.err, "value of MULTI holds a line end: --format docker cannot carry it");
    EXPECT_FALSE(fs::exists(dir.path() / "d.env"));
    encryptTo("dots.cenv", "A=1\nx.y=2\n");
    auto sh = decryptor({"-i", "dots.cenv", "--format", "sh"});
    EXPECT_EQ(sh.status, 1);
    expectFailureLine(sh.err, "name x.y cannot be a shell variable");
    EXPECT_EQ(sh.out, "");
    // A wrong key is told by the text rule first.
    ProcessOptions wrong;
    wrong.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial.size(), 'b')}};
    encryptTo("long.cenv", "A=" + std::string(200, 'x') + "\n");
    auto bad = decryptor({"-i", "long.cenv", "--format", "json"}, wrong);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("decrypted text is not printable at byte "), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, "");
}

// A --format output larger than one of the writer's chunks reaches standard output and a
// new file whole, in order.
TEST_F(E2E, DecryptorWritesALargeFormatWhole) {
    std::string text, want;
    for (int i = 0; want.size() <= 2 * envfile::kFormatChunk; ++i) {
        const std::string name = "VARIABLE_" + std::to_string(i), value = "value-" + std::to_string(i) + "-x'y";
        text += name + "=\"" + value + "\"\n";
        want += "export " + name + "='value-" + std::to_string(i) + "-x'\\''y'\n";
    }
    encryptTo("big.cenv", text);
    auto out = decryptor({"-i", "big.cenv", "--format", "sh"});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(out.out == want) << out.out.size() << " bytes against " << want.size();
    ASSERT_EQ(decryptor({"-i", "big.cenv", "--format", "sh", "-o", "big.sh"}).status, 0);
    EXPECT_TRUE(ReadFile(dir / "big.sh") == want);
}

// The names with fingerprints of their values: as the File format section defines them
// (figures from Python's hmac module), equal values alike, the last value of a name, an
// output mode of its own.
TEST_F(E2E, DecryptorPrintsFingerprintsNotValues) {
    encryptTo("app.cenv", "# c\nAPI_TOKEN=abc\nEMPTY=\nSAME='abc'\nAPI_TOKEN=\"abc\"\nexport x.y=xyz # n\n");
    auto r = decryptor({"-i", "app.cenv", "--fingerprints"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Blank lines are no comment lines: the comments' line is the same without them.
    encryptTo("blank.cenv", "# c\n\n  \nAPI_TOKEN=abc\n\n");
    EXPECT_EQ(decryptor({"-i", "blank.cenv", "--fingerprints"}).out,
              "API_TOKEN 572b1feed593\n# comments 88a8ea4be00e\n");
    encryptTo("noComments.cenv", "API_TOKEN=abc\n\n");
    EXPECT_EQ(decryptor({"-i", "noComments.cenv", "--fingerprints"}).out, "API_TOKEN 572b1feed593\n");
    // Names with case: A and a are two.
    encryptTo("case.cenv", "A=abc\na=xyz\n");
    EXPECT_EQ(decryptor({"-i", "case.cenv", "--fingerprints"}).out, "A 572b1feed593\na efc165038e4b\n");
    // The comment lines' fingerprint last ("# c" and its line feed).
    EXPECT_EQ(r.out,
              "API_TOKEN 572b1feed593\nEMPTY 3ee941fbe327\nSAME 572b1feed593\nx.y "
              "efc165038e4b\n# comments 88a8ea4be00e\n");
    EXPECT_EQ(r.out.find("abc"), std::string::npos);
    // Git's textconv during a conflict: the marker lines as they stand, each side's
    // variables between them; comment lines in any line end alike ("# database" and LF).
    encryptTo("conflict.cenv",
              "# database\r\nDB_HOST=db\r\n<<<<<<< ours\r\nAPI_TOKEN=abc\r\n=======\r\nAPI_TOKEN=xyz\r\n"
              ">>>>>>> theirs\r\nEMPTY=\r\n");
    r = decryptor({"-i", "conflict.cenv", "--fingerprints"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "DB_HOST 322a376580b4\n<<<<<<< ours\nAPI_TOKEN 572b1feed593\n=======\nAPI_TOKEN efc165038e4b\n"
              ">>>>>>> theirs\nEMPTY 3ee941fbe327\n# comments 45eb2112588c\n");
    r = decryptor({"-i", "app.cenv", "--fingerprints", "-l"});
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "-l and --fingerprints exclude each other");
    ProcessOptions otherKey;
    otherKey.env = {{"ENV_ENCRYPTOR_KEY_MASK", "5a"}};
    r = decryptor({"-i", "app.cenv", "--fingerprints"}, otherKey);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" decrypted text is not printable at byte "), std::string::npos) << r.err;
}

// A file large enough to be read and decrypted in parts at once, on all cores: the text of
// standard input's one-thread road, byte for byte, in every mode; under the previous key;
// and each refusal with the one-thread road's message, at an offset past the first part.
TEST_F(E2E, ALargeFileReadsInPartsAsOnOneThread) {
    std::string text;
    for (int i = 0; text.size() < 3 * (std::size_t{1} << 20); ++i)
        text += "NAME_" + std::to_string(i) + "='caf\xC3\xA9 \xE6\x97\xA5 " + std::string(i % 97, 'v') + "'\n";
    encryptTo("big.cenv", text);
    const std::string encrypted = ReadFile(dir / "big.cenv");
    ProcessOptions piped;
    piped.stdinData = encrypted;
    for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{
             {}, {"-g", "NAME_5000"}, {"-l"}, {"--format", "json"}, {"--which-key"}}) {
        std::vector<std::string> fromFile = {"-i", "big.cenv"}, fromPipe = {"-i", "-"};
        fromFile.insert(fromFile.end(), mode.begin(), mode.end());
        fromPipe.insert(fromPipe.end(), mode.begin(), mode.end());
        const auto inParts = decryptor(fromFile), whole = decryptor(fromPipe, piped);
        ASSERT_EQ(inParts.status, 0) << label(mode) << inParts.err;
        EXPECT_TRUE(inParts.out == whole.out) << label(mode);
        EXPECT_EQ(inParts.err, "");
    }
    EXPECT_TRUE(decryptor({"-i", "big.cenv"}).out == text);
    // In format 2 too, the tag known before any part is decrypted.
    encryptFormat2To("big2.cenv", text);
    EXPECT_TRUE(decryptor({"-i", "big2.cenv"}).out == text);
    EXPECT_EQ(decryptor({"-i", "big2.cenv", "--which-format"}).out, "2\n");
    std::string forged = ReadFile(dir / "big2.cenv");
    forged[forged.size() / 2] = forged[forged.size() / 2] == 'A' ? 'B' : 'A';
    WriteFile(dir / "forged.cenv", forged);
    auto refused = decryptor({"-i", "forged.cenv"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    expectFailureLine(refused.err,
                      "forged.cenv: the file was changed or cut short after it was written, or the key is "
                      "wrong: nothing read");
    // Under the previous key.
    ProcessOptions rotated;
    rotated.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(64, 'e')},
                   {"ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", std::string(kMaterial)},
                   {"ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", "00"}};
    EXPECT_EQ(decryptor({"-i", "big.cenv", "--which-key"}, rotated).out, "previous\n");
    EXPECT_TRUE(decryptor({"-i", "big.cenv"}, rotated).out == text);
    // Refusals past the first part, each as the one-thread road gives it; nothing written.
    const std::size_t far = encrypted.size() - 5000;
    std::string foreign = encrypted, padded = encrypted, cut = encrypted.substr(0, encrypted.size() - 2);
    foreign[far] = '*';
    padded.replace(far, 4, "AA==");
    const std::string changed = [&] {
        // A byte of the text changed: a character that is no longer text, past the parts' edges.
        auto raw = *utils::Base64Decode(encrypted.substr(0, encrypted.find_last_not_of("\r\n") + 1));
        raw[raw.size() - 3000] ^= 0x80;
        return utils::Base64Encode(utils::AsText(raw));
    }();
    for (const auto& [bad, message] : std::vector<std::pair<std::string, std::string>>{
             {foreign, "not an encrypted env file: bad.cenv: not base64 at offset " + std::to_string(far)},
             {padded, "not an encrypted env file: bad.cenv: not base64 at offset " + std::to_string(far + 2)},
             {cut, "not an encrypted env file: bad.cenv: length not a multiple of 4"},
         }) {
        WriteFile(dir / "bad.cenv", bad);
        auto r = decryptor({"-i", "bad.cenv"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        expectFailureLine(r.err, message);
    }
    WriteFile(dir / "bad.cenv", changed);
    ProcessOptions badPiped;
    badPiped.stdinData = changed;
    const auto inParts = decryptor({"-i", "bad.cenv"}), whole = decryptor({"-i", "-"}, badPiped);
    EXPECT_EQ(inParts.status, 1);
    EXPECT_EQ(inParts.out, "");
    EXPECT_NE(inParts.err.find("decrypted text is not printable at byte"), std::string::npos) << inParts.err;
    ASSERT_GT(whole.err.size(), 20u);
    expectFailureLine(inParts.err, whole.err.substr(20));  // (after the time of each)
}
