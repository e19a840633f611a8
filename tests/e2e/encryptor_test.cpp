// The built tool run as a process in a scratch directory: streams, exit statuses,
// files afterwards, and the encrypted file read back by the cipher.
#include <chrono>
#include <thread>

#include "e2e/e2e.hpp"

using namespace e2e;

// Checks the whole normal path once: the text of the input, a line feed, then each pair on its own
// line in command-line order. Both -e values add to one list, and a comma splits a value into
// several pairs, so " D = 4 ,E=5" gives D=4 and E=5 with the blanks around name and value gone.
TEST_F(E2E, EncryptsFileAndPairsToTheDerivedName) {
    WriteFile(dir / "app.env", "A=1\nB=2\n");
    auto r = tool({"-i", "app.env", "-e", "C=3", "-e", " D = 4 ,E=5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(decrypt("app.cenv"), "A=1\nB=2\n\nC=3\nD=4\nE=5\n");
    // The input must still be there in plain text, because encryption writes to the derived name
    // and leaves the source alone.
    EXPECT_EQ(ReadFile(dir / "app.env"), "A=1\nB=2\n");
    std::string content = ReadFile(dir / "app.cenv");
    // The length is computed from the plaintext, here 8 bytes of file, 1 line feed and 12 bytes of
    // pairs, 21 in all, so stray bytes around the encrypted text would show even if decryption put
    // up with them.
    EXPECT_EQ(content.size(), utils::EncryptedLength(std::string("A=1\nB=2\n\nC=3\nD=4\nE=5\n").size()));
    EXPECT_FALSE(content.ends_with('\n'));
}

// Without an input file the text before the pairs is empty, yet the separating line feed is still
// written, so the plaintext starts with an empty line. The -o name is taken as given: "out.env" is
// not turned into "out.cenv".
TEST_F(E2E, PairsOnlyToTheOutputValue) {
    auto r = tool({"-e", "A=1,B=2", "-o", "out.env"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(decrypt("out.env"), "\nA=1\nB=2\n");
}

// Several rows carry two faults at once and so fix which one is reported. A missing input wins
// over a bad pair, while having nothing to encrypt and having no output name both win over a
// missing key. Moving a check in the tool changes these messages.
TEST_F(E2E, ActionFailuresInOrder) {
    WriteFile(dir / "app.env", "A=1\n");
    WriteFile(dir / "empty.env", "");
    WriteFile(dir / "settings.txt", "S=1\n");
    fs::create_directory(dir.path() / "dir.env");
    fs::create_directory(dir.path() / "outdir");
    const std::string notFound = SystemTextFor(Fault::FileNotFound), noPath = SystemTextFor(Fault::PathNotFound);
    const std::vector<std::pair<std::string, std::optional<std::string>>> noKey = {
        {"ENV_ENCRYPTOR_KEY_MATERIAL", std::nullopt}};
    // Half of the digits the tool asks for, 32 instead of 64, all of them valid, so only the
    // length can be the reason for the refusal.
    const std::vector<std::pair<std::string, std::optional<std::string>>> shortKey = {
        {"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial.substr(0, 32))}};
    // Three digits after the prefix, where one byte takes two.
    const std::vector<std::pair<std::string, std::optional<std::string>>> badMask = {
        {"ENV_ENCRYPTOR_KEY_MASK", "0x123"}};
    // Pairs are checked from left to right and the first bad one is named: "A=1,BAD,C" reports
    // BAD, not C. A trailing comma leaves an empty last piece, which is reported as an empty name.
    // These messages end with a line feed of their own.
    const struct {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        std::string message;
    } cases[] = {
        {{"-i", "missing.env"}, {}, "open missing.env: " + notFound + " (fileName: missing.env)"},
        {{"-i", "missing.env", "-e", "BAD"}, {}, "open missing.env: " + notFound + " (fileName: missing.env)"},
        {{"-i", "-"}, {}, "open -: " + notFound + " (fileName: -)"},
        {{"-i", "dir.env"}, {}, InputDirectoryMessage("dir.env") + " (fileName: dir.env)"},
        {{"-i", "app.env", "-e", "A=1,BAD,C"}, {}, "invalid env format: BAD\n"},
        {{"-e", "A=1,2"}, {}, "invalid env format: 2\n"},
        {{"-e", "A=1,"}, {}, "invalid env format: \n"},
        {{}, {}, "no envioroment variables to encrypt"},
        {{"-o", "out.cenv"}, {}, "no envioroment variables to encrypt"},
        {{"-i", "empty.env", "-o", "out.cenv"}, {}, "no envioroment variables to encrypt"},
        {{"-o", "out.cenv"}, noKey, "no envioroment variables to encrypt"},
        {{"-e", "A=1"}, {}, "output filename not specified"},
        {{"-e", "A=1"}, noKey, "output filename not specified"},
        {{"-i", "settings.txt"}, {}, "output filename not specified: input name settings.txt holds no \".env\""},
        {{"-i", "app.env"},
         noKey,
         "key material not configured: set ENV_ENCRYPTOR_KEY_MATERIAL and ENV_ENCRYPTOR_KEY_MASK"},
        {{"-i", "app.env"},
         shortKey,
         "invalid key material: ENV_ENCRYPTOR_KEY_MATERIAL must hold 64 hexadecimal digits"},
        {{"-i", "app.env"},
         badMask,
         "invalid key material: ENV_ENCRYPTOR_KEY_MASK must hold one byte as two hexadecimal digits"},
        {{"-i", "app.env", "-o", "outdir"}, {}, "open outdir: is a directory"},
        {{"-i", "app.env", "-o", "no/such/dir.cenv"}, {}, "open no/such/dir.cenv: " + noPath},
        {{"-i", "cfg.env/app.env"}, {}, "open cfg.env/app.env: " + noPath + " (fileName: cfg.env/app.env)"},
    };
    // Taken after the set-up and shared by all rows: a failed run may neither create a file nor
    // change one. A row that leaves something behind makes the rows after it fail too, so look at
    // the first failure.
    const auto before = files();
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        ProcessOptions o;
        o.env = c.env;
        auto r = tool(c.args, o);
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.out, "") << label;
        expectFailureLine(r.err, c.message);
        EXPECT_EQ(files(), before) << label << ": files changed";
    }
}

// The derived name swaps ".env" for ".cenv", and that result can still lead back to the input.
// Writing there would replace the only plain copy, so the run has to be refused, whether the match
// comes from a hard link or from the way a path resolves.
TEST_F(E2E, DerivedNameThatReachesTheInputIsRefused) {
    const std::string plain = "SECRET=1\n";
    WriteFile(dir / "a.env", plain);
    // Two different names for one file: comparing the names as text would not find the match, only
    // comparing the files themselves does.
    fs::create_hard_link(dir.path() / "a.env", dir.path() / "a.cenv");
    // On POSIX x.env/../b.txt derives x.cenv/../b.txt (both folders exist); on Windows
    // b.txt\.env\.. derives b.txt\.cenv\.., which the system resolves to b.txt by name.
    if (!kWindows) {
        // POSIX looks up the folder before it follows "..", so both must exist for the two paths
        // to reach b.txt.
        fs::create_directory(dir.path() / "x.env");
        fs::create_directory(dir.path() / "x.cenv");
    }
    WriteFile(dir / "b.txt", plain);
    const std::string dotted = kWindows ? "b.txt\\.env\\.." : "x.env/../b.txt";
    const std::string derived = kWindows ? "b.txt\\.cenv\\.." : "x.cenv/../b.txt";
    const std::pair<std::string, std::string> cases[] = {{"a.env", "a.cenv"}, {dotted, derived}};
    for (const auto& [input, name] : cases) {
        auto r = tool({"-i", input});
        EXPECT_EQ(r.status, 1) << input;
        expectFailureLine(r.err, "output filename not specified: derived name " + name + " is the input file");
    }
    EXPECT_EQ(ReadFile(dir / "a.env"), plain);
    EXPECT_EQ(ReadFile(dir / "b.txt"), plain);

    // Naming the input as the output is a request to encrypt it in place.
    auto inPlace = tool({"-i", "b.txt", "-o", "b.txt"});
    // An assertion that stops the test, since decrypting b.txt makes sense only after a successful
    // run. The refusal above concerns derived names, not a name the user typed.
    ASSERT_EQ(inPlace.status, 0) << inPlace.err;
    EXPECT_EQ(decrypt("b.txt"), plain + "\n");
}

TEST_F(E2E, DeviceAsTheOutput) {
    WriteFile(dir / "app.env", "A=1\n");
    auto r = tool({"-i", "app.env", "-o", kWindows ? "NUL" : "/dev/null"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Compares the whole folder, so an ordinary file created under the device's name, or a
    // leftover temporary file, would be noticed.
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"app.env", "A=1\n"}}));
}

// A usage error goes to both streams: stdout gets the message and the help screen, stderr the
// failure line. The rows also show that a bad flag wins over -h before it, and that "--version" is
// reported with a single dash.
TEST_F(E2E, UsageErrors) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"-h", "-x"}, "flag provided but not defined: -x"},
        {{"--version"}, "flag provided but not defined: -version"},
        {{"---i"}, "bad flag syntax: ---i"},
        {{"-i"}, "flag needs an argument: -i"},
        {{"-h=yes"}, "invalid boolean value \"yes\" for -h: parse error"},
        {{"-i", "a", "--input-file", "b"}, "Cannot use two forms of the same flag: i input-file"},
    };
    for (const auto& [args, message] : cases) {
        auto r = tool(args);
        EXPECT_EQ(r.status, 1) << message;
        EXPECT_EQ(r.out, "Incorrect Usage: " + message + "\n\n" + kRoot);
        expectFailureLine(r.err, message);
    }
    // After "help" the flags belong to that command, so -i is unknown there although the root
    // accepts it, and the screen shown is the command's own.
    auto sub = tool({"help", "-i", "in.env"});
    EXPECT_EQ(sub.status, 1);
    EXPECT_EQ(sub.out, "Incorrect Usage: flag provided but not defined: -i\n\n" + kHelpFull);
    expectFailureLine(sub.err, "flag provided but not defined: -i");
}

TEST_F(E2E, HelpEnds) {
    WriteFile(dir / "in.env", "A=1\n");
    auto help = tool({"-i", "in.env", "-e", "SECRET=value", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, kRoot);
    EXPECT_EQ(help.err, "");
    // Help ends the run before any encryption, even with a complete request in front of it.
    EXPECT_FALSE(fs::exists(dir.path() / "in.cenv"));

    // The same unknown topic ends differently by route: the command gives status 3 and the bare
    // message, the flag below gives status 1 and a failure line.
    auto topic = tool({"help", "x"});
    EXPECT_EQ(topic.status, 3);
    EXPECT_EQ(topic.out, "");
    EXPECT_EQ(topic.err, "No help topic for 'x'\n");

    auto byFlag = tool({"-h", "x"});
    EXPECT_EQ(byFlag.status, 1);
    EXPECT_EQ(byFlag.out, "");
    expectFailureLine(byFlag.err, "No help topic for 'x'");

    auto positional = tool({"in.env", "--help"});  // flags after a positional argument are not read
    EXPECT_EQ(positional.status, 1);
    // Reading stops at "in.env", so --help is not seen, and the positional name is not taken as an
    // input either, which leaves nothing to encrypt.
    expectFailureLine(positional.err, "no envioroment variables to encrypt");
}

// A help screen that cannot be written must not change the exit status, and is mentioned only when
// debugging is switched on.
TEST_F(E2E, ClosedOrFullOutputKeepsTheExitStatus) {
    std::vector<Sink> sinks = {Sink::ReaderGone, Sink::Closed};
    if (!kWindows) sinks.push_back(Sink::Full);
    for (Sink sink : sinks) {
        ProcessOptions o;
        o.out = sink;
        auto help = tool({"-h"}, o);
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        auto usage = tool({"-x"}, o);
        EXPECT_EQ(usage.status, 1);
        expectFailureLine(usage.err, "flag provided but not defined: -x");

        // Set only after the two runs above, which need it absent: the first of them expects an
        // empty stderr for the same lost screen.
        o.env = {{"ENV_ENCRYPTOR_DEBUG", "1"}};
        auto debug = tool({"-h"}, o);
        EXPECT_EQ(debug.status, 0);
        EXPECT_TRUE(debug.err.starts_with("help screen not written: write stdout: ")) << debug.err;
        EXPECT_EQ(std::count(debug.err.begin(), debug.err.end(), '\n'), 1);
        // Only the closed stream on POSIX has its system text pinned here; for the other sinks the
        // prefix and the single line are enough.
        if (sink == Sink::Closed && !kWindows) {
            EXPECT_EQ(debug.err, "help screen not written: write stdout: bad file descriptor\n");
        }

        // With stderr lost as well, the exit status is all that is left to check. The copy keeps
        // the debug setting, so the tool also has a message it cannot deliver.
        ProcessOptions both = o;
        both.err = sink;
        EXPECT_EQ(tool({"help", "x"}, both).status, 3);
        EXPECT_EQ(tool({"-x"}, both).status, 1);
    }
}

// Pins each route to its screen, stream and status. An empty topic counts as none, topics are
// case-sensitive ("HELP" is unknown), and "help help" shows the short screen where "help -h help"
// shows the full one.
TEST_F(E2E, HelpRoutesOnTheBuiltTool) {
    // stderr: "" nothing, "bare" the message and a line feed, otherwise a failure line.
    const struct {
        std::vector<std::string> args;
        std::string out, errKind, message;
        int status;
    } cases[] = {
        {{"-h"}, kRoot, "", "", 0},
        {{"--help"}, kRoot, "", "", 0},
        {{"-i", "in.env", "-h"}, kRoot, "", "", 0},
        {{"-h", ""}, kRoot, "", "", 0},
        {{"help"}, kRoot, "", "", 0},
        {{"h"}, kRoot, "", "", 0},
        {{"-i", "in.env", "help"}, kRoot, "", "", 0},
        {{"help", ""}, kRoot, "", "", 0},
        {{"help", "-h"}, kRoot, "", "", 0},
        {{"-h", "help"}, kHelpShort, "", "", 0},
        {{"--help", "h"}, kHelpShort, "", "", 0},
        {{"help", "help"}, kHelpShort, "", "", 0},
        {{"h", "h"}, kHelpShort, "", "", 0},
        {{"help", "help", "help"}, kHelpShort, "", "", 0},
        {{"help", "help", "-h"}, kHelpShort, "", "", 0},
        {{"help", "-h", "help"}, kHelpFull, "", "", 0},
        {{"help", "x"}, "", "bare", "No help topic for 'x'", 3},
        {{"help", "help", "x"}, "", "bare", "No help topic for 'x'", 3},
        {{"help", "HELP"}, "", "bare", "No help topic for 'HELP'", 3},
        {{"-h", "x"}, "", "line", "No help topic for 'x'", 1},
        {{"help", "-h", "x"}, "", "line", "No help topic for 'x'", 1},
        {{"help", "-x"},
         "Incorrect Usage: flag provided but not defined: -x\n\n" + kHelpFull,
         "line",
         "flag provided but not defined: -x",
         1},
        {{"-v"},
         "Incorrect Usage: flag provided but not defined: -v\n\n" + kRoot,
         "line",
         "flag provided but not defined: -v",
         1},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        auto r = tool(c.args);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
        if (c.errKind.empty())
            EXPECT_EQ(r.err, "") << label;
        else if (c.errKind == "bare")
            EXPECT_EQ(r.err, c.message + "\n") << label;
        else
            expectFailureLine(r.err, c.message);
    }
    // Nothing was set up in this test, so in.env never existed: the rows naming it show that help
    // does not open the input, and the empty folder that no route writes a file.
    EXPECT_TRUE(files().empty());
}

// POSIX gives a newly opened file the lowest free descriptor. With stdout and stderr closed, the
// output file could receive number 1 or 2, and text meant for a stream would land inside it;
// decrypting the result shows that none did.
TEST_F(E2E, ClosedStandardStreamsNeverReceiveTheOutputFile) {
    WriteFile(dir / "app.env", "A=1\n");
    ProcessOptions o;
    o.out = Sink::Closed;
    o.err = Sink::Closed;
    EXPECT_EQ(tool({"-i", "app.env"}, o).status, 0);
    EXPECT_EQ(decrypt("app.cenv"), "A=1\n\n");
}

TEST_F(E2E, NoRunPrintsTheKeyMaterialOrSecretValues) {
    // Key material and a mask setting that cannot appear by chance, and their key bytes.
    const std::string material = "a1B2c3D4e5F60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9a";
    // Blanks, quotes and a capital X around the byte 3c make the setting recognisable if it is
    // echoed as typed.
    const std::string mask = " \"0X3c\" ";
    std::string keyHex, keyRaw;
    // Works out the key separately from the tool: each pair of digits is XORed with the mask, so
    // "a1" becomes 0xa1 ^ 0x3c = 0x9d. The result is searched for both as raw bytes and as hex.
    for (std::size_t i = 0; i < 64; i += 2) {
        auto byte = static_cast<unsigned char>(std::stoi(material.substr(i, 2), nullptr, 16) ^ 0x3c);
        keyRaw += static_cast<char>(byte);
    }
    keyHex = ToHex(keyRaw);
    const std::string secret = "s3cr3t-v4lue-9f8e7d";
    WriteFile(dir / "app.env", "PASSWORD=" + secret + "\n");
    fs::create_directory(dir.path() / "outdir");
    const std::vector<std::vector<std::string>> runs = {
        {"-i", "app.env", "-e", "TOKEN=" + secret},
        {"-i", "app.env", "-e", "TOKEN=" + secret, "-o", "outdir"},
        {"-i", "missing.env", "-e", "TOKEN=" + secret},
        {"-e", "TOKEN=" + secret},
        {"-i", "app.env", "-e", "TOKEN=" + secret, "-x"},
        {"-i", "app.env", "-e", "TOKEN=" + secret, "-h"},
        {"-e", "TOKEN=" + secret, "help", "x"},
        {"-e", "TOKEN=" + secret, "-o", "out.cenv", "-e", "BAD"},
        {},
    };
    // One usable setting, then a material one digit short, a mask holding digits of the material,
    // and no mask at all, so that the messages about bad settings are searched as well.
    const std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>> settings = {
        {{"ENV_ENCRYPTOR_KEY_MATERIAL", material}, {"ENV_ENCRYPTOR_KEY_MASK", mask}},
        {{"ENV_ENCRYPTOR_KEY_MATERIAL", material.substr(1)}, {"ENV_ENCRYPTOR_KEY_MASK", mask}},
        {{"ENV_ENCRYPTOR_KEY_MATERIAL", material}, {"ENV_ENCRYPTOR_KEY_MASK", "0x" + material.substr(0, 5)}},
        {{"ENV_ENCRYPTOR_KEY_MATERIAL", material}, {"ENV_ENCRYPTOR_KEY_MASK", std::nullopt}},
    };
    for (const auto& env : settings) {
        for (const auto& args : runs) {
            ProcessOptions o;
            o.env = env;
            // Debugging is on for every run, so that its additional messages are searched too.
            o.env.push_back({"ENV_ENCRYPTOR_DEBUG", "1"});
            auto r = tool(args, o);
            for (const std::string* stream : {&r.out, &r.err}) {
                for (const std::string& needle : {material, material.substr(1), mask, keyHex, keyRaw, secret}) {
                    std::string hay = *stream, low = needle;
                    // Both sides are lowered, so a key printed in the other letter case is still
                    // found.
                    for (char& c : hay) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    EXPECT_EQ(hay.find(low), std::string::npos) << "printed a secret: " << *stream;
                }
            }
        }
    }
}

TEST_F(E2E, ConcurrentRunsLeaveOneIntactFile) {
    // A large input and a small one written to the same output at once: whichever
    // writes last, the file is one complete encrypted file, never a mix.
    const std::string big(64u << 20, 'b');
    WriteFile(dir / "big.env", big);
    WriteFile(dir / "small.env", "SMALL=1\n");
    ProcessResult first, second;
    std::thread one([&] { first = tool({"-i", "big.env", "-o", "out.cenv"}); });
    // A head start for the large run, so that the small one is likely to begin while it is
    // working. The test does not depend on the timing: either result is accepted below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    second = tool({"-i", "small.env", "-o", "out.cenv"});
    // The thread fills first, so it has to end before first is read.
    one.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    const std::string got = decrypt("out.cenv");
    // Compared inside EXPECT_TRUE, which keeps 64 MiB of text out of a failure message; the size
    // is printed instead.
    EXPECT_TRUE(got == "SMALL=1\n\n" || got == big + "\n") << got.size() << " bytes";
}
