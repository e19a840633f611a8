// The editor run as a process on both builds: -s and -u change just the lines asked
// for, and an editor (the test program, appending to its file) changes the text; every
// failure leaves the encrypted file byte for byte as it was.
#include <thread>

#include "common/system/system.hpp"
#include "e2e/e2e.hpp"

using namespace e2e;

namespace {

// An editor command line: the show_process program appending text to its file.
std::string editorAppending(const std::string& text) {
    return QuoteWindowsCommandLine({NativePath(SHOW_PROCESS_EXE), "append", text});
}

}  // namespace

TEST_F(E2E, EditorSetsAndRemovesValuesFromAScript) {
    encryptTo("prod.cenv", "# settings\nAPI_URL=old\nexport TOKEN=\"t\" # rotated\nOLD_FLAG=1\n");
    auto r = editor(
        {"-i", "prod.cenv", "-s", "API_URL=https://api.example.com/a,b", "-u", "OLD_FLAG", "-s", "TOKEN=new token"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(decrypt("prod.cenv"),
              "# settings\nAPI_URL=https://api.example.com/a,b\nexport TOKEN='new token' # rotated\n");

    // A value from standard input, which never stands in the argument list.
    ProcessOptions o;
    o.stdinData = "s3cr3t value\n";
    ASSERT_EQ(editor({"-i", "prod.cenv", "-s", "DB_PASSWORD"}, o).status, 0);
    EXPECT_TRUE(decrypt("prod.cenv").ends_with("DB_PASSWORD='s3cr3t value'\n"));

    // Nothing changes: nothing is written, the file keeps its IV.
    const std::string before = ReadFile(dir / "prod.cenv");
    ASSERT_EQ(editor({"-i", "prod.cenv", "-s", "TOKEN=new token"}).status, 0);
    EXPECT_EQ(ReadFile(dir / "prod.cenv"), before);
    // The last variable removed leaves an empty text, which is written.
    encryptTo("one.cenv", "A_LONG_ENOUGH_NAME=" + std::string(40, 'v') + "\n");
    ASSERT_EQ(editor({"-i", "one.cenv", "-u", "A_LONG_ENOUGH_NAME"}).status, 0);
    EXPECT_EQ(decrypt("one.cenv"), "");
}

TEST_F(E2E, EditorFailuresLeaveTheFileAsItWas) {
    // Long enough that random bytes (a wrong key) never pass for text by chance.
    encryptTo("prod.cenv", "A=1\n#" + std::string(100, 'x') + "\n");
    WriteFile(dir / "plain.env", "A=1\n");
    const std::string wrongKey(kMaterial.size(), 'a');
    const std::string notFound = SystemTextFor(Fault::FileNotFound);
    ProcessOptions twice;
    twice.stdinData = "x";
    const struct {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        std::string message;
    } cases[] = {
        {{"-i", "prod.cenv", "-u", "B"}, {}, "variable not set: B"},
        {{"-i", "prod.cenv", "-s", "1A=x"}, {}, "invalid name: 1A"},
        {{"-i", "prod.cenv", "-s", "A=\x1b[2J"}, {}, "value of A is not printable"},
        {{"-i", "prod.cenv", "-s", "A", "-s", "B"}, {}, "only one -s may read its value from standard input"},
        {{"-i", "missing.cenv", "-s", "A=1", "-u", "B"}, {}, "variable not set: B"},
        {{"-i", "missing.cenv", "--rekey", "-s", "A=1"},
         {{"ENV_ENCRYPTOR_NEW_KEY_MATERIAL", std::string(kMaterial)}, {"ENV_ENCRYPTOR_NEW_KEY_MASK", "0x5a"}},
         "open missing.cenv: " + notFound},
        {{"-i", "plain.env", "-s", "A=2"}, {}, "not an encrypted env file: plain.env: length not a multiple of 4"},
        {{"-i", "prod.cenv", "-s", "A=2"},
         {{"ENV_ENCRYPTOR_KEY_MATERIAL", wrongKey}},
         ""},  // the not-printable message at some byte
        {{"-i", "prod.cenv"},
         {{"EDITOR", QuoteWindowsCommandLine({NativePath(SHOW_PROCESS_EXE), "exit", "3"})}},
         "editor failed: exit status 3"},
        {{"-i", "prod.cenv"}, {{"EDITOR", editorAppending("not a line")}}, "env text line 3: missing \"=\""},
        {{"-x"}, {}, "flag provided but not defined: -x"},
    };
    const auto before = files();
    for (const auto& c : cases) {
        ProcessOptions o;
        o.env = c.env;
        auto r = editor(c.args, o);
        EXPECT_EQ(r.status, 1) << c.message;
        // A usage error's text goes to standard error before the failure line, never to
        // standard output.
        std::string line = r.err;
        if (line.starts_with("Incorrect Usage: ")) line = line.substr(line.rfind('\n', line.size() - 2) + 1);
        EXPECT_EQ(r.out, "") << c.message;
        if (c.message.empty())
            EXPECT_NE(r.err.find(" decrypted text is not printable at byte "), std::string::npos) << r.err;
        else
            expectFailureLine(line, c.message);
        EXPECT_EQ(files(), before) << c.message;
    }
}

TEST_F(E2E, EditorChangesTheTextInAnEditor) {
    encryptTo("prod.cenv", "A=1\n");
    ProcessOptions o;
    o.env = {{"EDITOR", editorAppending("B=2")}};
    auto r = editor({"-i", "prod.cenv"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    // The editor never sees the key.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(decrypt("prod.cenv"), "A=1\nB=2\n");
    // VISUAL comes first; an editor that changes nothing writes nothing.
    const std::string before = ReadFile(dir / "prod.cenv");
    o.env = {{"VISUAL", editorAppending("-")}, {"EDITOR", editorAppending("C=3")}};
    ASSERT_EQ(editor({"-i", "prod.cenv"}, o).status, 0);
    EXPECT_EQ(ReadFile(dir / "prod.cenv"), before);
    // A file that is not there yet is made.
    o.env = {{"EDITOR", editorAppending("NEW=1")}};
    ASSERT_EQ(editor({"-i", "new.cenv"}, o).status, 0);
    EXPECT_EQ(decrypt("new.cenv"), "NEW=1\n");
}

TEST_F(E2E, EditorScreensAndVersion) {
    auto help = editor({"-h"});
    EXPECT_EQ(help.status, 0);
    const std::string name = kWindows ? "env-editor.exe" : "env-editor";
    EXPECT_TRUE(help.out.starts_with("NAME:\n   " + name + " - Changes an encrypted env file\n\nUSAGE:\n   " + name +
                                     " -i FILE\n"))
        << help.out;
    EXPECT_NE(help.out.find("   --set value, -s value [ --set value, -s value ]  "), std::string::npos) << help.out;
    auto version = editor({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex(name + " [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
}

// The new key's settings are named once on the root screen, with how many forms they
// take, counted from the settings list.
TEST_F(E2E, EditorScreenNamesTheNewKeysSettings) {
    auto help = editor({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(
        help.out.find("\n   ENV_ENCRYPTOR_NEW_KEY_*                      the same six for --rekey: the key to change "
                      "to\n"),
        std::string::npos)
        << help.out;
}

TEST_F(E2E, EditorRotatesTheKeyInOneStep) {
    encryptTo("prod.cenv", "A=1\n# kept\n");
    const std::string newMaterial(kMaterial.size(), 'b');
    WriteFile(dir / "envkey.new", newMaterial + "\n");
    const std::pair<std::string, std::optional<std::string>> newKey[] = {
        {"ENV_ENCRYPTOR_NEW_KEY_MATERIAL_FILE", NativePath(dir / "envkey.new")},
        {"ENV_ENCRYPTOR_NEW_KEY_MASK", "0x5a"}};
    // The new settings are checked before the file is read.
    auto unset = editor({"-i", "missing.cenv", "--rekey"});
    EXPECT_EQ(unset.status, 1);
    expectFailureLine(unset.err,
                      "key material not configured: set ENV_ENCRYPTOR_NEW_KEY_MATERIAL and ENV_ENCRYPTOR_NEW_KEY_MASK");
    // A wrong current key fails before anything is written.
    const std::string before = ReadFile(dir / "prod.cenv");
    ProcessOptions wrong;
    wrong.env.assign(std::begin(newKey), std::end(newKey));
    wrong.env.push_back({"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial.size(), 'c')});
    EXPECT_EQ(editor({"-i", "prod.cenv", "--rekey", "--force"}, wrong).status, 1);
    EXPECT_EQ(ReadFile(dir / "prod.cenv"), before);
    // The same text, byte for byte, under the new key; with -s in the same run.
    ProcessOptions o;
    o.env.assign(std::begin(newKey), std::end(newKey));
    auto r = editor({"-i", "prod.cenv", "--rekey", "--force", "-s", "B=2"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    auto cipher = utils::NewCipherWithKeyMaterial(newMaterial, "5a");
    auto plain = cipher->DecryptAES(ReadFile(dir / "prod.cenv"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(utils::AsText(*plain), "A=1\n# kept\nB=2\n");
    // A key that is the same as the current one is no error: a fresh IV.
    encryptTo("same.cenv", "A=1\n");
    const std::string same = ReadFile(dir / "same.cenv");
    ProcessOptions again;
    again.env = {{"ENV_ENCRYPTOR_NEW_KEY_MATERIAL", std::string(kMaterial)},
                 {"ENV_ENCRYPTOR_NEW_KEY_MASK", std::string(kMask)}};
    ASSERT_EQ(editor({"-i", "same.cenv", "--rekey", "--force"}, again).status, 0);
    EXPECT_NE(ReadFile(dir / "same.cenv"), same);
    EXPECT_EQ(decrypt("same.cenv"), "A=1\n");
}

// Runs that change one file at once each wait for the others' writes and make their
// change to what the file then holds: no update is lost, and every run says it succeeded.
TEST_F(E2E, EditorRunsAtOnceLoseNoUpdate) {
    encryptTo("p.cenv", "# the file that every run changes at once\n");
    constexpr int kRuns = 30;
    std::vector<ProcessResult> results(kRuns);
    {
        std::vector<std::jthread> runs;
        for (int i = 0; i < kRuns; ++i)
            runs.emplace_back([&, i] {
                results[i] = editor({"-i", "p.cenv", "-s", "N" + std::to_string(i) + "=v" + std::to_string(i)});
            });
    }
    const std::string text = decrypt("p.cenv");
    for (int i = 0; i < kRuns; ++i) {
        EXPECT_EQ(results[i].status, 0) << results[i].err;
        const std::string line = "N" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
        EXPECT_NE(text.find("\n" + line), std::string::npos) << line;
    }

    // A rotation racing a change: the change ends under the new key, or one run is refused
    // and the file is whole under one key.
    const std::string newMaterial(kMaterial.size(), 'b');
    const std::vector<std::pair<std::string, std::optional<std::string>>> rotation = {
        {"ENV_ENCRYPTOR_NEW_KEY_MATERIAL", newMaterial}, {"ENV_ENCRYPTOR_NEW_KEY_MASK", "0x5a"}};
    const std::vector<std::pair<std::string, std::optional<std::string>>> bothKeys = {
        {"ENV_ENCRYPTOR_KEY_MATERIAL", newMaterial},
        {"ENV_ENCRYPTOR_KEY_MASK", "0x5a"},
        {"ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", std::string(kMaterial)},
        {"ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", std::string(kMask)}};
    for (int round = 0; round < 3; ++round) {
        encryptTo("r.cenv", "# rotated while it changes, long enough\nA=1\n");
        ProcessResult rekey, set;
        {
            ProcessOptions ro, so;
            ro.env = rotation;
            so.env = bothKeys;
            std::jthread a([&] { rekey = editor({"-i", "r.cenv", "--rekey"}, ro); });
            std::jthread b([&] { set = editor({"-i", "r.cenv", "-s", "B=2"}, so); });
        }
        auto cipher = utils::NewCipherWithKeyMaterial(newMaterial, "5a");
        auto plain = cipher->DecryptAES(ReadFile(dir / "r.cenv"));
        if (set.status == 0) {
            ASSERT_TRUE(plain.has_value());
            EXPECT_EQ(utils::AsText(*plain), "# rotated while it changes, long enough\nA=1\nB=2\n");
            EXPECT_TRUE(rekey.status == 0 || rekey.status == 1) << rekey.err;
        } else {
            EXPECT_EQ(set.status, 1);
            EXPECT_EQ(rekey.status, 0) << rekey.err;
            ASSERT_TRUE(plain.has_value());
            EXPECT_EQ(utils::AsText(*plain), "# rotated while it changes, long enough\nA=1\n");
        }
    }
}

// Nothing blanks a value by accident: a value that comes from standard input must be
// there. -s makes a file that is not there yet, long enough to be changed again unforced.
TEST_F(E2E, EditorSetsOnlyValuesThatAreThereAndMakesANewFile) {
    encryptTo("p.cenv", "# a file whose token a script sets\nAPI_TOKEN=t0\n");
    const std::string before = ReadFile(dir / "p.cenv");
    for (const char* input : {"", "\n", "\r\n"}) {
        ProcessOptions o;
        o.stdinData = input;
        auto r = editor({"-i", "p.cenv", "-s", "API_TOKEN"}, o);
        EXPECT_EQ(r.status, 1);
        expectFailureLine(
            r.err, "no value for API_TOKEN on standard input: nothing written (-s API_TOKEN= sets an empty value)");
        EXPECT_EQ(ReadFile(dir / "p.cenv"), before);
    }
    ASSERT_EQ(editor({"-i", "p.cenv", "-s", "API_TOKEN="}).status, 0);
    EXPECT_EQ(decrypt("p.cenv"), "# a file whose token a script sets\nAPI_TOKEN=\n");

    auto made = editor({"-i", "new.cenv", "-s", "A=1"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(decrypt("new.cenv"), "# env-editor: one NAME=VALUE a line\nA=1\n");
    ASSERT_EQ(editor({"-i", "new.cenv", "-s", "B=2"}).status, 0);
    EXPECT_EQ(decrypt("new.cenv"), "# env-editor: one NAME=VALUE a line\nA=1\nB=2\n");

    // Two runs that make the same file: one makes it, the other changes what it made.
    for (int round = 0; round < 5; ++round) {
        const std::string name = "both" + std::to_string(round) + ".cenv";
        ProcessResult x, y;
        {
            std::jthread a([&] { x = editor({"-i", name, "-s", "X=1"}); });
            std::jthread b([&] { y = editor({"-i", name, "-s", "Y=2"}); });
        }
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(y.status, 0) << y.err;
        const std::string text = decrypt(name);
        EXPECT_TRUE(text == "# env-editor: one NAME=VALUE a line\nX=1\nY=2\n" ||
                    text == "# env-editor: one NAME=VALUE a line\nY=2\nX=1\n")
            << text;
    }
}

// A run that finds the file held by another run's write waits for it, and gives up after
// ten seconds with nothing written.
TEST_F(E2E, EditorWaitsForAnotherRunsWriteThenGivesUp) {
    encryptTo("p.cenv", "# the file that another run is writing\nA=1\n");
    const std::string before = ReadFile(dir / "p.cenv");
    auto turn = sys::TakeWriteTurn(dir / "p.cenv", 0, {});
    ASSERT_TRUE(turn && turn->Held());
    auto r = editor({"-i", "p.cenv", "-s", "A=2"});
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "p.cenv is being changed by another run: nothing written");
    EXPECT_EQ(ReadFile(dir / "p.cenv"), before);
    // Once it is let go, the same run goes through.
    turn.reset();
    ASSERT_EQ(editor({"-i", "p.cenv", "-s", "A=2"}).status, 0);
    EXPECT_EQ(decrypt("p.cenv"), "# the file that another run is writing\nA=2\n");
}

// A short text may be a wrong key's output: a write that no one sees first needs --force.
TEST_F(E2E, EditorRefusesToWriteAShortTextUnseen) {
    encryptTo("prod.cenv", "A=1\n");
    const std::string before = ReadFile(dir / "prod.cenv");
    const std::vector<std::string> writes[] = {{"-s", "B=2"}, {"-u", "A"}};
    for (const auto& w : writes) {
        std::vector<std::string> args = {"-i", "prod.cenv"};
        args.insert(args.end(), w.begin(), w.end());
        auto r = editor(args);
        EXPECT_EQ(r.status, 1) << w[0];
        expectFailureLine(r.err,
                          "prod.cenv: a text of 4 bytes cannot be told from a wrong key's output: check it with "
                          "env-decryptor -i prod.cenv, then repeat with --force");
        EXPECT_EQ(ReadFile(dir / "prod.cenv"), before);
    }
    auto forced = editor({"-i", "prod.cenv", "--force", "-s", "B=2"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(decrypt("prod.cenv"), "A=1\nB=2\n");
    // 32 bytes and more, and the empty text (the same under every key), need no --force.
    for (std::string text : {std::string(""), "A=" + std::string(29, 'x') + "\n"}) {
        encryptTo("t.cenv", text);
        auto r = editor({"-i", "t.cenv", "-s", "C=3"});
        EXPECT_EQ(r.status, 0) << text.size() << ": " << r.err;
        EXPECT_EQ(decrypt("t.cenv"), text + "C=3\n");
    }
}

TEST_F(E2E, EditorEditsAndValuesAsTheyAreMeant) {
    // An edit that keeps the text's length is still a change.
    encryptTo("prod.cenv", "A=1\n");
    ProcessOptions o;
    o.env = {{"EDITOR", QuoteWindowsCommandLine({NativePath(SHOW_PROCESS_EXE), "write", "A=2"})}};
    ASSERT_EQ(editor({"-i", "prod.cenv"}, o).status, 0);
    EXPECT_EQ(decrypt("prod.cenv"), "A=2\n");
    // An empty VISUAL is not given: EDITOR runs.
    o.env = {{"VISUAL", ""}, {"EDITOR", editorAppending("B=2")}};
    ASSERT_EQ(editor({"-i", "prod.cenv"}, o).status, 0);
    EXPECT_EQ(decrypt("prod.cenv"), "A=2\nB=2\n");
    // A file that was not there when the edit started and was made meanwhile is kept.
    o.env = {{"EDITOR",
              QuoteWindowsCommandLine({NativePath(SHOW_PROCESS_EXE), "make", NativePath(dir / "made.cenv"), "N=1"})}};
    auto made = editor({"-i", "made.cenv"}, o);
    EXPECT_EQ(made.status, 1);
    expectFailureLine(made.err, "made.cenv changed while it was being edited: nothing written");
    EXPECT_EQ(ReadFile(dir / "made.cenv"), "made meanwhile");

    // -s NAME=VALUE splits at the first "="; a value from standard input loses exactly one
    // final line end (LF, or CR LF whole).
    encryptTo("v.cenv", "# values set by the tests below\n");
    ASSERT_EQ(editor({"-i", "v.cenv", "-s", "DB_URL=postgres://h/db?sslmode=require"}).status, 0);
    const std::pair<std::string, std::string> piped[] = {{"v\n\n", "'v\n'"}, {"v\r\n", "v"}, {"v\n", "v"}, {"v", "v"}};
    for (const auto& [input, stored] : piped) {
        ProcessOptions in;
        in.stdinData = input;
        ASSERT_EQ(editor({"-i", "v.cenv", "-s", "P"}, in).status, 0);
        const std::string text = decrypt("v.cenv");
        EXPECT_TRUE(text.ends_with("\nP=" + stored + "\n")) << text;
    }
    EXPECT_NE(decrypt("v.cenv").find("\nDB_URL='postgres://h/db?sslmode=require'\n"), std::string::npos);
}

// The merge driver on three files: the merged text under a fresh IV in OURS, or OURS and
// THEIRS' bytes where the merge is one of them; a conflict's markers and status; every
// failure before the write names the repository path and leaves OURS as it was.
TEST_F(E2E, EditorMergesThreeFilesByVariable) {
    const std::string base = "# db\nDB_HOST=db\nDB_PORT=5432\nAPI_TOKEN=abc\n";
    encryptTo("base", base);
    encryptTo("ours", base + "OURS_NEW=1\n");
    encryptTo("theirs", "# db\nDB_HOST=db\nDB_PORT=6543\nAPI_TOKEN=abc\nTHEIRS_NEW=2\n");
    auto r = editor({"--merge", "base", "ours", "theirs", "7", "config/app.cenv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(decrypt("ours"), "# db\nDB_HOST=db\nDB_PORT=6543\nAPI_TOKEN=abc\nOURS_NEW=1\nTHEIRS_NEW=2\n");

    // Only theirs changed: theirs' bytes; only ours: ours untouched.
    encryptTo("ours", base);
    const std::string theirs = ReadFile(dir / "theirs");
    ASSERT_EQ(editor({"--merge", "base", "ours", "theirs"}).status, 0);
    EXPECT_EQ(ReadFile(dir / "ours"), theirs);
    encryptTo("ours", base + "X=1\n");
    encryptTo("theirs", base);
    std::string ours = ReadFile(dir / "ours");
    ASSERT_EQ(editor({"--merge", "base", "ours", "theirs"}).status, 0);
    EXPECT_EQ(ReadFile(dir / "ours"), ours);

    // A file added on both sides: git gives an empty base (or one of a line end).
    WriteFile(dir / "empty", "");
    encryptTo("theirs", base + "Y=2\n");
    const std::string beforeAdded = ReadFile(dir / "ours");
    ASSERT_EQ(editor({"--merge", "empty", "ours", "theirs"}).status, 0);
    EXPECT_EQ(decrypt("ours"), base + "X=1\nY=2\n");
    WriteFile(dir / "ours", beforeAdded);
    WriteFile(dir / "lineend", "\n");
    auto lineEnd = editor({"--merge", "lineend", "ours", "theirs"});
    ASSERT_EQ(lineEnd.status, 0) << lineEnd.err;
    EXPECT_EQ(decrypt("ours"), base + "X=1\nY=2\n");

    // A conflict: the markers (of the size given) in OURS, status 1, the names only.
    encryptTo("ours", "# db\nDB_HOST=ours-host\nDB_PORT=5432\nAPI_TOKEN=abc\n");
    encryptTo("theirs", "# db\nDB_HOST=theirs-host\nDB_PORT=5432\nAPI_TOKEN=xyz\n");
    r = editor({"--merge", "base", "ours", "theirs", "8", "config/app.cenv"});
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "merge conflict in DB_HOST: resolve with env-editor -i config/app.cenv");
    const std::string conflicted = ReadFile(dir / "ours");
    // Markers as long as git asks for, 1000 included.
    encryptTo("ours", "# db\nDB_HOST=ours-host\nDB_PORT=5432\nAPI_TOKEN=abc\n");
    ASSERT_EQ(editor({"--merge", "base", "ours", "theirs", "1000", "config/app.cenv"}).status, 1);
    EXPECT_EQ(decrypt("ours"), "# db\n" + std::string(1000, '<') + " ours\nDB_HOST=ours-host\n" +
                                   std::string(1000, '=') + "\nDB_HOST=theirs-host\n" + std::string(1000, '>') +
                                   " theirs\nDB_PORT=5432\nAPI_TOKEN=xyz\n");
    encryptTo("ours", "# db\nDB_HOST=ours-host\nDB_PORT=5432\nAPI_TOKEN=abc\n");
    r = editor({"--merge", "base", "ours", "theirs", "8", "conf dir/my app.cenv"});
    expectFailureLine(r.err, "merge conflict in DB_HOST: resolve with env-editor -i 'conf dir/my app.cenv'");
    // The editor left without a change: the markers are still there, and nothing is written.
    WriteFile(dir / "ours", conflicted);
    ProcessOptions unchanged;
    unchanged.env = {{"EDITOR", QuoteWindowsCommandLine({NativePath(SHOW_PROCESS_EXE), "exit", "0"})}};
    r = editor({"-i", "ours"}, unchanged);
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "ours still holds merge conflict markers (DB_HOST): nothing written");
    EXPECT_EQ(ReadFile(dir / "ours"), conflicted);
    // A conflict of the comment lines at the end of the text, after every variable.
    encryptTo("ends.cenv", "A=1\n<<<<<<< ours\n# ours\n=======\n# theirs\n>>>>>>> theirs\n");
    r = editor({"-i", "ends.cenv"}, unchanged);
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err,
                      "ends.cenv still holds merge conflict markers (comment lines at the end): nothing written");
    EXPECT_EQ(decrypt("ours"),
              "# db\n<<<<<<<< ours\nDB_HOST=ours-host\n========\nDB_HOST=theirs-host\n>>>>>>>> theirs\n"
              "DB_PORT=5432\nAPI_TOKEN=xyz\n");
    // Which no reader takes until it is resolved.
    r = decryptor({"-i", "ours", "-l"});
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "env text line 2: merge conflict marker");

    // A clone without the driver: git's line merge puts its markers around the base64
    // lines, which the readers name for what they are.
    WriteFile(dir / "lines.cenv", "<<<<<<< HEAD\n" + ReadFile(dir / "base") + "\n=======\n" + ReadFile(dir / "theirs") +
                                      "\n>>>>>>> feature\n");
    const std::string markers =
        ": git's merge markers around the encrypted text: merge with the merge driver (env-editor --git-setup)";
    r = decryptor({"-i", "lines.cenv", "-g", "DB_HOST"});
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "lines.cenv" + markers);
    r = editor({"-i", "lines.cenv", "-s", "A=1"});
    expectFailureLine(r.err, "lines.cenv" + markers);
    ProcessOptions piped;
    piped.stdinData = ReadFile(dir / "lines.cenv");
    r = decryptor({"-i", "-", "-l"}, piped);
    expectFailureLine(r.err, "standard input" + markers);
}

TEST_F(E2E, EditorMergeFailuresLeaveOursAsItWas) {
    const std::string text = "A=1\n#" + std::string(100, 'x') + "\n";
    encryptTo("base", text);
    encryptTo("ours", text + "B=2\n");
    encryptTo("theirs", text + "C=3\n");
    encryptTo("short", "A=1\n");
    encryptTo("broken", text + "not a line\n");
    WriteFile(dir / "plain", "A=1\n");
    const std::string wrongKey(kMaterial.size(), 'a');
    const std::string holds = "; it holds our version only: set the key, then git checkout -m app.cenv";
    const struct {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        std::string message;
    } cases[] = {
        // Each side named by its role, never by git's temporary name.
        {{"--merge", "base", "ours", "plain", "7", "app.cenv"},
         {},
         "cannot merge app.cenv: not an encrypted env file: theirs: length not a multiple of 4" + holds},
        {{"--merge", "base", "ours", "theirs", "7", "app.cenv"},
         {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::nullopt}},
         "cannot merge app.cenv: base: key material not configured: set ENV_ENCRYPTOR_KEY_MATERIAL and "
         "ENV_ENCRYPTOR_KEY_MASK" +
             holds},
        // A short side is checked from git's stage of it, then merged again with --force.
        {{"--merge", "short", "ours", "theirs", "7", "app.cenv"},
         {},
         "cannot merge app.cenv: base: a text of 4 bytes cannot be told from a wrong key's output: check it with git "
         "show :1:app.cenv | env-decryptor -i -, then git -c merge.cenv.driver='env-editor --merge --force %O %A %B "
         "%L %P' checkout -m app.cenv"},
        {{"--merge", "base", "ours", "short", "7", "conf dir/new.cenv"},
         {},
         "cannot merge conf dir/new.cenv: theirs: a text of 4 bytes cannot be told from a wrong key's output: check "
         "it with git show ':3:conf dir/new.cenv' | env-decryptor -i -, then git -c merge.cenv.driver='env-editor "
         "--merge --force %O %A %B %L %P' checkout -m 'conf dir/new.cenv'"},
        // A path's control characters are shown escaped, as git shows them.
        {{"--merge", "base", "ours", "plain", "7", "evil\x1b]0;owned\a\x7f.cenv"},
         {},
         "cannot merge \"evil\\033]0;owned\\a\\177.cenv\": not an encrypted env file: theirs: length not a multiple of "
         "4; it holds our version only: set the key, then git checkout -m \"evil\\033]0;owned\\a\\177.cenv\""},
        {{"--merge", "base", "ours", "broken", "7", "app.cenv"},
         {},
         "cannot merge app.cenv: theirs: env text line 3: missing \"=\"" + holds},
        {{"--merge", "base", "ours", "theirs", "6"}, {}, "marker size must be a number of 7 or more: 6"},
        {{"--merge", "base", "ours"}, {}, "--merge takes BASE OURS THEIRS [MARKER-SIZE [PATH]]"},
        {{"--merge", "-i", "x", "base", "ours", "theirs"}, {}, "--merge and -i exclude each other"},
        {{"--merge", "-u", "A", "base", "ours", "theirs"}, {}, "--merge and -u exclude each other"},
        {{"--merge", "--rekey", "base", "ours", "theirs"}, {}, "--merge and --rekey exclude each other"},
    };
    const auto before = files();
    for (const auto& c : cases) {
        ProcessOptions o;
        o.env = c.env;
        auto r = editor(c.args, o);
        EXPECT_EQ(r.status, 1) << c.message;
        expectFailureLine(r.err, c.message);
        EXPECT_EQ(files(), before) << c.message;
    }
    // A wrong key: the side's decryption message.
    ProcessOptions o;
    o.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", wrongKey}};
    auto r = editor({"--merge", "base", "ours", "theirs"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" cannot merge ours: base: decrypted text is not printable at byte "), std::string::npos)
        << r.err;
    EXPECT_EQ(files(), before);
    // --force covers a short input; after "--" a "help" is a file's name.
    encryptTo("ours", "A=1\n");
    encryptTo("help", "A=1\nB=2\n");
    r = editor({"--merge", "--force", "--", "short", "ours", "help"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decrypt("ours"), "A=1\nB=2\n");
}
