// Many files without a terminal, run as a CI job or a bot runs them: layered files, the
// names a run requires, the check of files, conflicts resolved by script, a fleet re-keyed.
#include "e2e/e2e.hpp"

using namespace e2e;

namespace {

std::string label(const std::vector<std::string>& args) {
    std::string l;
    for (const auto& a : args) l += "[" + a + "]";
    return l;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

}  // namespace

TEST_F(E2E, LayeredFilesALaterFileWins) {
    encryptTo("base.cenv", "A=1\nB=base\n# a comment\nC='x y'\nB=base2\n");
    encryptTo("prod.cenv", "\nB=prod\nD=\"it's\"\nA=\n");
    const std::vector<std::string> both = {"-i", "base.cenv", "-i", "prod.cenv"};
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-l"}, "A\nB\nC\nD\n"},
        {{"-g", "B"}, "prod\n"},
        {{"-g", "A"}, "\n"},
        {{"--origins"}, "A prod.cenv:4\nB prod.cenv:2\nC base.cenv:4\nD prod.cenv:3\n"},
        {{"--format", "env"}, "A=\nB=prod\nC='x y'\nD=\"it's\"\n"},
        {{"--format", "json"}, "{\n  \"A\": \"\",\n  \"B\": \"prod\",\n  \"C\": \"x y\",\n  \"D\": \"it's\"\n}\n"},
        {{"--which-key"}, "base.cenv current\nprod.cenv current\n"},
        {{"--which-format"}, "base.cenv 1\nprod.cenv 1\n"},
    };
    for (const auto& [args, want] : cases) {
        auto r = decryptor(with(both, args));
        EXPECT_EQ(r.status, 0) << label(args) << r.err;
        EXPECT_EQ(r.out, want) << label(args);
    }
    // To a new file, as one file's formats go.
    auto written = decryptor(with(both, {"--format", "env", "-o", "layered.env"}));
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(ReadFile(dir / "layered.env"), "A=\nB=prod\nC='x y'\nD=\"it's\"\n");
    written = decryptor(with(both, {"--format", "env", "-o", "layered.env"}));
    EXPECT_EQ(written.status, 1);
    // Required names of what results, in every mode.
    written = decryptor(with(both, {"--which-key", "--require", "E"}));
    EXPECT_EQ(written.status, 1);
    EXPECT_EQ(written.out, "");
    expectFailureLine(written.err, "missing variables: E (required by --require)");
    // The other order: the base file wins.
    EXPECT_EQ(decryptor({"-i", "prod.cenv", "-i", "base.cenv", "-g", "B"}).out, "base2\n");
    // One file's origins: the last line of the name; standard input by its name.
    ProcessOptions piped;
    piped.stdinData = ReadFile(dir / "base.cenv");
    EXPECT_EQ(decryptor({"-i", "prod.cenv", "-i", "-", "--origins"}, piped).out,
              "B standard input:5\nD prod.cenv:3\nA standard input:1\nC standard input:4\n");
    // Fingerprints of what results: a value keeps its fingerprint whichever file gave it.
    const auto one = decryptor({"-i", "prod.cenv", "--fingerprints"}).out;
    const auto layered = decryptor(with(both, {"--fingerprints"})).out;
    EXPECT_NE(layered.find(one.substr(0, one.find('\n') + 1)), std::string::npos) << layered;
    EXPECT_EQ(std::count(layered.begin(), layered.end(), '\n'), 4) << layered;
    // A program run: the files win over the caller's environment.
    ProcessOptions o;
    o.env = {{"B", "caller"}, {"E", "caller"}};
    auto r = decryptor(with(both, {"--", kWindows ? "cmd.exe" : "sh", kWindows ? "/c" : "-c",
                                   kWindows ? "echo %B% %E% %D%" : "echo \"$B $E $D\""}),
                       o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kWindows ? "prod caller it's\r\n" : "prod caller it's\n");
}

TEST_F(E2E, LayeredFilesFailuresNameTheirFile) {
    encryptTo("good.cenv", "A=1\n");
    encryptTo("bad.cenv", "A=1\nB='x\n");
    WriteFile(dir / "plain.env", "A=secret\n");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-i", "good.cenv", "-i", "bad.cenv", "-l"}, "bad.cenv: env text line 2: unterminated quote"},
        {{"-i", "good.cenv", "-i", "plain.env", "-g", "A"},
         "plain.env: not an encrypted env file: not base64 at offset 1"},
        {{"-i", "missing.cenv", "-i", "good.cenv", "-l"}, "missing.cenv: open: " + SystemTextFor(Fault::FileNotFound)},
        {{"-i", "good.cenv", "-i", "good.cenv"},
         "several -i files need -g, -l, --format, --origins, --fingerprints, --which-key or a program to run"},
        {{"-i", "good.cenv", "-i", "good.cenv", "-o", "x.env"},
         "several -i files need -g, -l, --format, --origins, --fingerprints, --which-key or a program to run"},
        {{"-i", "-", "-i", "-", "-l"}, "-i - given more than once: standard input is read once"},
        {{"-i", "good.cenv", "--origins", "-l"}, "-l and --origins exclude each other"},
        // One file's messages are as they were.
        {{"-i", "bad.cenv", "--origins"}, "env text line 2: unterminated quote"},
    };
    for (const auto& c : cases) {
        auto r = decryptor(c.args);
        EXPECT_EQ(r.status, 1) << label(c.args);
        EXPECT_EQ(r.out, "") << label(c.args);
        expectFailureLine(r.err, c.message);
        EXPECT_EQ(r.err.find("secret"), std::string::npos);
    }
    // The flag's two forms are still refused, after the usage text.
    auto r = decryptor({"-i", "good.cenv", "--input-file", "good.cenv", "-l"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(" Cannot use two forms of the same flag: i input-file\n")) << r.err;
    // The same name twice reads it twice.
    EXPECT_EQ(decryptor({"-i", "good.cenv", "-i", "good.cenv", "-l"}).out, "A\n");
}

TEST_F(E2E, RequiredNamesAreCheckedBeforeAnythingRuns) {
    encryptTo("app.cenv", "DB_URL=x\nEMPTY=\n");
    encryptTo("more.cenv", "API_TOKEN=t\n");
    WriteFile(dir / ".env.example", "# what the service needs\nDB_URL=\nAPI_TOKEN=change-me\nEMPTY=\n");
    WriteFile(dir / "broken.example", "A=1\nB='x\n");
    const std::string touched = dir / "ran";
    const std::vector<std::string> program = {"--", kWindows ? "cmd.exe" : "sh", kWindows ? "/c" : "-c",
                                              kWindows ? "echo ran> ran" : "echo ran > ran"};
    const struct {
        std::vector<std::string> args;
        std::string message;  // none: the run goes on
    } cases[] = {
        {{"-i", "app.cenv", "--require-from", ".env.example", "-l"},
         "missing variables: API_TOKEN (required by .env.example)"},
        {{"-i", "app.cenv", "--require", "API_TOKEN,NOPE", "--require", "DB_URL", "-g", "DB_URL"},
         "missing variables: API_TOKEN, NOPE (required by --require)"},
        {{"-i", "app.cenv", "--require", "Q", "--require-from", ".env.example"},
         "missing variables: Q, API_TOKEN (required by --require and .env.example)"},
        {with({"-i", "app.cenv", "--require-from", ".env.example"}, program),
         "missing variables: API_TOKEN (required by .env.example)"},
        {{"-i", "app.cenv", "--require-from", "broken.example", "-l"}, "broken.example line 2: unterminated quote"},
        {{"-i", "app.cenv", "--require-from", "missing.example", "-l"},
         "open missing.example: " + SystemTextFor(Fault::FileNotFound)},
        {{"-i", "app.cenv", "--require", "EMPTY,DB_URL"}, ""},
        {{"-i", "app.cenv", "-i", "more.cenv", "--require-from", ".env.example", "-l"}, ""},
        {{"-i", "app.cenv", "--require", "DB_URL", "--fingerprints"}, ""},
    };
    for (const auto& c : cases) {
        auto r = decryptor(c.args);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << label(c.args) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << label(c.args);
        EXPECT_EQ(r.out, "") << label(c.args);
        expectFailureLine(r.err, c.message);
        EXPECT_FALSE(fs::exists(touched)) << label(c.args);
    }
    // Names compared as -g compares them.
    auto r = decryptor({"-i", "app.cenv", "--require", "db_url", "-g", "db_url"});
    EXPECT_EQ(r.status, kWindows ? 0 : 1) << r.err;
    if (!kWindows) expectFailureLine(r.err, "missing variables: db_url (required by --require)");
}

TEST_F(E2E, CheckGivesALineForEachFile) {
    encryptTo("good.cenv", "A=1\nB=2\n" + std::string(40, '#') + "\n");
    encryptTo("one.cenv", "ONLY=" + std::string(40, 'v') + "\n");
    encryptTo("short.cenv", "A=1\n");
    encryptFormat2To("two.cenv", "A=1\n");
    encryptTo("bad.cenv", "A=1\nB='secret\n" + std::string(40, 'x'));
    encryptTo("conflict.cenv",
              "A=1\n<<<<<<< ours\nDB_HOST=a\n=======\nDB_HOST=b\n>>>>>>> theirs\n" + std::string(40, '#') + "\n");
    WriteFile(dir / "lines.cenv", "<<<<<<< HEAD\n" + ReadFile(dir / "good.cenv") + "\n=======\n" +
                                      ReadFile(dir / "short.cenv") + "\n>>>>>>> feature\n");
    WriteFile(dir / "plain.env", "A=secret\n");
    utils::Cipher other = *utils::NewCipherWithKeyMaterial(std::string(64, 'b'), "00");
    WriteFile(dir / "other.cenv", *other.EncryptAES(utils::AsBytes("A=1\n" + std::string(100, '#') + "\n")));
    auto r = decryptor({"--check", "-i", "good.cenv", "short.cenv", "two.cenv", "bad.cenv", "conflict.cenv",
                        "lines.cenv", "plain.env", "other.cenv", "missing.cenv", "one.cenv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // (Where a wrong key's random bytes fail differs from run to run.)
    EXPECT_EQ(std::regex_replace(r.out, std::regex("at byte [0-9]+"), "at byte N"),
              "ok good.cenv: 2 variables, current key\n"
              "warn short.cenv: a text of 4 bytes cannot be told from a wrong key's output\n"
              "ok two.cenv: 1 variable, current key, format 2\n"
              "fail bad.cenv: env text line 2: unterminated quote\n"
              "fail conflict.cenv: holds merge conflict markers (DB_HOST)\n"
              "fail lines.cenv: git's merge markers around the encrypted text: merge with the merge driver "
              "(env-editor --git-setup)\n"
              "fail plain.env: not an encrypted env file: not base64 at offset 1\n"
              "fail other.cenv: decrypted text is not printable at byte N: wrong key material, a damaged file, or a "
              "text that is not UTF-8\n"
              "fail missing.cenv: open: " +
                  SystemTextFor(Fault::FileNotFound) +
                  "\n"
                  "ok one.cenv: 1 variable, current key\n"
                  "10 files: 3 ok, 1 warned, 6 failed\n");
    EXPECT_EQ(r.out.find("secret"), std::string::npos);

    // Warnings alone pass; required names are checked in each file alone.
    r = decryptor({"--check", "good.cenv", "short.cenv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(r.out.rfind("2 files")), "2 files: 1 ok, 1 warned, 0 failed\n");
    r = decryptor({"--check", "--require", "B", "--", "good.cenv", "one.cenv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "ok good.cenv: 2 variables, current key\n"
              "fail one.cenv: missing variables: B (required by --require)\n"
              "2 files: 1 ok, 0 warned, 1 failed\n");
    // A file read under the previous key says so.
    ProcessOptions rotating;
    rotating.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(64, 'b')},
                    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", std::string(kMaterial)},
                    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", std::string(kMask)}};
    r = decryptor({"--check", "good.cenv"}, rotating);
    EXPECT_EQ(r.out, "ok good.cenv: 2 variables, previous key\n1 file: 1 ok, 0 warned, 0 failed\n");

    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--check"}, "--check needs a file"},
        {{"--check", "--"}, "--check needs a file"},
        {{"--check", "-g", "A", "good.cenv"}, "-g and --check exclude each other"},
        {{"--check", "-o", "x", "good.cenv"}, "-o and --check exclude each other"},
    };
    for (const auto& [args, message] : refused) {
        r = decryptor(args);
        EXPECT_EQ(r.status, 1) << label(args);
        EXPECT_EQ(r.out, "") << label(args);
        expectFailureLine(r.err, message);
    }
    // Without the key, nothing is judged.
    ProcessOptions keyless;
    keyless.env = {{"ENV_ENCRYPTOR_KEY_MASK", std::nullopt}};
    r = decryptor({"--check", "good.cenv"}, keyless);
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "key material not configured: set ENV_ENCRYPTOR_KEY_MATERIAL and ENV_ENCRYPTOR_KEY_MASK");
}

TEST_F(E2E, WhichKeyOfSeveralFiles) {
    encryptTo("old.cenv", "A=1\n" + std::string(100, '#') + "\n");
    utils::Cipher next = *utils::NewCipherWithKeyMaterial(std::string(64, 'b'), "00");
    WriteFile(dir / "new.cenv", *next.EncryptAES(utils::AsBytes("A=1\n" + std::string(100, '#') + "\n")));
    utils::Cipher stranger = *utils::NewCipherWithKeyMaterial(std::string(64, 'c'), "00");
    WriteFile(dir / "lost.cenv", *stranger.EncryptAES(utils::AsBytes("A=1\n" + std::string(100, '#') + "\n")));
    ProcessOptions rotating;
    rotating.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(64, 'b')},
                    {"ENV_ENCRYPTOR_KEY_MASK", "00"},
                    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", std::string(kMaterial)},
                    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", std::string(kMask)}};
    auto r = decryptor({"--which-key", "-i", "old.cenv", "-i", "new.cenv"}, rotating);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "old.cenv previous\nnew.cenv current\n");
    r = decryptor({"--which-key", "-i", "old.cenv", "-i", "lost.cenv", "-i", "new.cenv"}, rotating);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "old.cenv previous\nlost.cenv neither\nnew.cenv current\n");
    EXPECT_EQ(r.err, "");
    // The single file keeps its form.
    EXPECT_EQ(decryptor({"--which-key", "-i", "old.cenv"}, rotating).out, "previous\n");
}

TEST_F(E2E, ConflictsResolvedByScript) {
    const std::string conflicted =
        "A=1\n<<<<<<< ours\nDB_HOST=a\n=======\nDB_HOST=b\n>>>>>>> theirs\n"
        "<<<<<<< ours\n# ours' note\n=======\n# theirs' note\n>>>>>>> theirs\nC=3\n"
        "<<<<<<< ours\nTOKEN='x y'\n=======\nTOKEN=y\n>>>>>>> theirs\n" +
        std::string(40, '#') + "\n";
    const std::string tail = std::string(40, '#') + "\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;  // the failure line's message, or standard output
        std::string text;  // what the file holds after
    } cases[] = {
        {{"--take", "ours"},
         0,
         "no conflict left in c.cenv: git add c.cenv\n",
         "A=1\nDB_HOST=a\n# ours' note\nC=3\nTOKEN='x y'\n" + tail},
        {{"--take", "theirs"},
         0,
         "no conflict left in c.cenv: git add c.cenv\n",
         "A=1\nDB_HOST=b\n# theirs' note\nC=3\nTOKEN=y\n" + tail},
        // Names: those conflicts only; a named take wins over one without.
        {{"--take", "theirs:DB_HOST,TOKEN", "--take", "ours"},
         0,
         "no conflict left in c.cenv: git add c.cenv\n",
         "A=1\nDB_HOST=b\n# ours' note\nC=3\nTOKEN=y\n" + tail},
        {{"--take", "theirs:TOKEN"},
         1,
         "still in conflict: DB_HOST, comment lines before C (c.cenv written)",
         "A=1\n<<<<<<< ours\nDB_HOST=a\n=======\nDB_HOST=b\n>>>>>>> theirs\n"
         "<<<<<<< ours\n# ours' note\n=======\n# theirs' note\n>>>>>>> theirs\nC=3\nTOKEN=y\n" +
             tail},
        // -s and -u on a conflicted name resolve it; on another name leave the conflicts.
        {{"-s", "DB_HOST=c", "-u", "TOKEN", "--take", "ours"},
         0,
         "no conflict left in c.cenv: git add c.cenv\n",
         "A=1\nDB_HOST=c\n# ours' note\nC=3\n" + tail},
        {{"-s", "DB_HOST=c"},
         1,
         "still in conflict: comment lines before C, TOKEN (c.cenv written)",
         "A=1\nDB_HOST=c\n<<<<<<< ours\n# ours' note\n=======\n# theirs' note\n>>>>>>> theirs\nC=3\n"
         "<<<<<<< ours\nTOKEN='x y'\n=======\nTOKEN=y\n>>>>>>> theirs\n" +
             tail},
        {{"-s", "NEW=1"},
         1,
         "still in conflict: DB_HOST, comment lines before C, TOKEN (c.cenv written)",
         conflicted + "NEW=1\n"},
        {{"--take", "ours:NOPE"},
         1,
         "still in conflict: DB_HOST, comment lines before C, TOKEN (nothing written)",
         conflicted},
    };
    for (const auto& c : cases) {
        encryptTo("c.cenv", conflicted);
        auto r = editor(with({"-i", "c.cenv"}, c.args));
        EXPECT_EQ(r.status, c.status) << label(c.args) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.out, c.says) << label(c.args);
            EXPECT_EQ(r.err, "") << label(c.args);
        } else {
            expectFailureLine(r.err, c.says);
        }
        EXPECT_EQ(decryptor({"-i", "c.cenv"}).out, c.text) << label(c.args);
    }
    // A file without conflicts is left as it is.
    encryptTo("clean.cenv", "A=1\n" + tail);
    const std::string before = ReadFile(dir / "clean.cenv");
    auto r = editor({"-i", "clean.cenv", "--take", "theirs"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "no conflict in clean.cenv: nothing written\n");
    EXPECT_EQ(ReadFile(dir / "clean.cenv"), before);
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"-i", "clean.cenv", "--take", "mine"}, "unknown take: mine (ours, theirs, ours:NAME,..., theirs:NAME,...)"},
        {{"-i", "clean.cenv", "--take", "ours:1X"},
         "unknown take: ours:1X (ours, theirs, ours:NAME,..., theirs:NAME,...)"},
        {{"-i", "clean.cenv", "--take", "ours", "--rekey"}, "--take and --rekey exclude each other"},
        {{"--merge", "--take", "ours", "a", "b", "c"}, "--merge and --take exclude each other"},
        {{"-i", "missing.cenv", "--take", "ours"}, "open missing.cenv: " + SystemTextFor(Fault::FileNotFound)},
    };
    for (const auto& [args, message] : refused) {
        r = editor(args);
        EXPECT_EQ(r.status, 1) << label(args);
        expectFailureLine(r.err, message);
    }
    EXPECT_EQ(ReadFile(dir / "clean.cenv"), before);
    EXPECT_FALSE(fs::exists(dir / "missing.cenv"));
}

TEST_F(E2E, AFleetReKeyedInOneRun) {
    const std::string text = "A=1\n" + std::string(40, '#') + "\n";
    for (const char* name : {"a.cenv", "b.cenv", "c.cenv"}) encryptTo(name, text);
    WriteFile(dir / "broken.cenv", "not base64\n");
    WriteFile(dir / "material", std::string(kMaterial) + "\n");
    // The key store's command counts its runs.
    ProcessOptions o;
    if (kWindows) {
        WriteFile(dir / "store.cmd", "@echo x>>\"%~dp0count\"\r\n@type \"%~dp0material\"\r\n");
        o.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::nullopt},
                 {"ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND", NativePath(dir / "store.cmd")}};
    } else {
        o.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::nullopt},
                 {"ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND", "echo x >> count; cat material"}};
    }
    o.env.push_back({"ENV_ENCRYPTOR_NEW_KEY_MATERIAL", std::string(64, 'b')});
    o.env.push_back({"ENV_ENCRYPTOR_NEW_KEY_MASK", "00"});
    const std::string once = kWindows ? "x\r\n" : "x\n";
    auto r = editor({"--rekey", "-i", "a.cenv", "-i", "broken.cenv", "-i", "b.cenv"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.out,
        "rekeyed a.cenv\nfailed broken.cenv: not an encrypted env file: not base64 at offset 3\nrekeyed b.cenv\n");
    EXPECT_EQ(ReadFile(dir / "count"), once);
    // Run again after the stop: what is done is left as it is.
    const std::string a = ReadFile(dir / "a.cenv");
    fs::remove(dir / "count");
    r = editor({"--rekey", "-i", "a.cenv", "-i", "b.cenv", "-i", "c.cenv", "-i", "missing.cenv"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "unchanged a.cenv: already under the new key\nunchanged b.cenv: already under the new key\n"
              "rekeyed c.cenv\nfailed missing.cenv: open: " +
                  SystemTextFor(Fault::FileNotFound) + "\n");
    EXPECT_EQ(ReadFile(dir / "a.cenv"), a);
    EXPECT_EQ(ReadFile(dir / "count"), once);
    utils::Cipher next = *utils::NewCipherWithKeyMaterial(std::string(64, 'b'), "00");
    for (const char* name : {"a.cenv", "b.cenv", "c.cenv"})
        EXPECT_EQ(utils::AsText(*next.DecryptAES(ReadFile(dir / name))), text) << name;
    // Under format 2, a file under the new key in format 1 is moved to it.
    o.env.push_back({"ENV_ENCRYPTOR_FORMAT", "2"});
    r = editor({"--rekey", "-i", "a.cenv", "-i", "b.cenv"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "rekeyed a.cenv\nrekeyed b.cenv\n");
    EXPECT_TRUE(ReadFile(dir / "a.cenv").starts_with("cenv2:"));
    EXPECT_EQ(utils::AsText(*next.DecryptAES(ReadFile(dir / "a.cenv"))), text);
    // The new key equal to the current one: every file written again.
    ProcessOptions same;
    same.env = {{"ENV_ENCRYPTOR_NEW_KEY_MATERIAL", std::string(kMaterial)},
                {"ENV_ENCRYPTOR_NEW_KEY_MASK", std::string(kMask)}};
    encryptTo("d.cenv", text);
    encryptTo("e.cenv", text);
    const std::string d = ReadFile(dir / "d.cenv");
    r = editor({"--rekey", "-i", "d.cenv", "-i", "e.cenv"}, same);
    EXPECT_EQ(r.out, "rekeyed d.cenv\nrekeyed e.cenv\n");
    EXPECT_NE(ReadFile(dir / "d.cenv"), d);
    // Several files are re-keyed as they are.
    r = editor({"--rekey", "-i", "d.cenv", "-i", "e.cenv", "-s", "A=2"}, same);
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "several -i files are re-keyed as they are: -s and -u take one file");
    r = editor({"-i", "d.cenv", "-i", "e.cenv", "-s", "A=2"});
    expectFailureLine(r.err, "several -i files need --rekey");
    r = editor({"-i", "d.cenv", "-i", "e.cenv"});
    expectFailureLine(r.err, "several -i files need --rekey");
    // No file at all is no fleet.
    r = editor({"--rekey"}, same);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    expectFailureLine(r.err, "input filename not specified");
}

TEST_F(E2E, GitSetupWithoutGit) {
    fs::create_directory(dir / "empty");
    ProcessOptions o;
    o.env = {{"PATH", NativePath(dir / "empty")}};
    auto r = editor({"--git-setup"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    expectFailureLine(r.err, "git not found on PATH");
    r = editor({"--git-setup", "--rekey"}, o);
    expectFailureLine(r.err, "--git-setup and --rekey exclude each other");
}

// Where the check's warning ends: 31 bytes may be a wrong key's output, 32 are told.
TEST_F(E2E, CheckWarnsOfTextsUnder32Bytes) {
    encryptTo("31.cenv", "A=" + std::string(28, 'x') + "\n");
    encryptTo("32.cenv", "A=" + std::string(29, 'x') + "\n");
    auto r = decryptor({"--check", "31.cenv", "32.cenv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "warn 31.cenv: a text of 31 bytes cannot be told from a wrong key's output\n"
              "ok 32.cenv: 1 variable, current key\n"
              "2 files: 1 ok, 1 warned, 0 failed\n");
}
