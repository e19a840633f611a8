// The help screens to the byte, the column aligner, wrapping, and every route of a
// help request through the run flow.
#include "common/cli/help.hpp"

#include <gtest/gtest.h>

#include "common/cli/run.hpp"
#include "support/screens.hpp"

using namespace cli;

namespace {
// Checks help at two levels: HelpPrinter, AlignColumns and Wrap called directly, and whole command
// lines sent through Run. The run helper builds an App around a recording action and a HelpOutput
// that collects text, then folds the result into an Outcome. The route tables compare that Outcome
// with the screens shared from testing_support, so a changed screen shows up both in the direct
// comparison and in the routes that print it.
const std::string& kRoot = testing_support::kRootScreen;
const std::string& kHelpShort = testing_support::kHelpShortScreen;
const std::string& kHelpFull = testing_support::kHelpFullScreen;
}  // namespace

namespace {

// No help flag is listed, yet the routes below use -h and --help, so Run has to supply it on top
// of an App's own flags.
const std::vector<Flag> kFlags = {
    {"input-file", "i", FlagKind::Text, "env file for encryption"},
    {"output-file", "o", FlagKind::Text, "name for output encrypted file"},
    {"env", "e", FlagKind::List, "Environment variables in key=value format"},
};

// A success and a failure left to the failure line both have status 0, so ok or message is needed
// to tell them apart.
struct Outcome {
    bool ok;
    std::string message;
    int status;
    std::string out;
    bool actionRan;
};

// The action and the writer record into o by reference while Run works. o starts zeroed, so a
// successful run that prints nothing and skips the action leaves empty strings, status 0 and
// actionRan false.
Outcome run(std::vector<std::string> args, std::string program = "env-encryptor") {
    Outcome o{};
    App app{"A new cli application",
            kFlags,
            [&](const Context&) -> outcome::Result<int> {
                o.actionRan = true;
                return 0;
            },
            {},
            {},
            false};
    HelpOutput out;
    out.write = [&](std::string_view s) -> Result<void> {
        // Appending keeps several writes in order, so a usage line and the screen after it are
        // compared as one text.
        o.out += s;
        return {};
    };
    // The program path goes in front of the arguments. Its directory shows that screens take their
    // name from program: the expected text has no /usr/bin/.
    args.insert(args.begin(), "/usr/bin/" + program);
    auto r = Run(app, program, args, out);
    o.ok = r.has_value();
    // The status of an error that is written bare; 0 for one the failure line reports.
    if (!r)
        o.message = r.error().message,
        o.status = r.error().report == outcome::Report::Bare ? outcome::Code(r.error().status) : 0;
    return o;
}

}  // namespace

TEST(HelpScreens, Golden) {
    HelpPrinter p("env-encryptor", "A new cli application", kFlags, {});
    EXPECT_EQ(p.RootHelpScreen(), kRoot);
    EXPECT_EQ(p.HelpCommandScreen(false), kHelpShort);
    EXPECT_EQ(p.HelpCommandScreen(true), kHelpFull);
}

TEST(HelpScreens, ProgramNameChangesOnlyItsLines) {
    HelpPrinter p("env-encryptor.exe", "A new cli application", kFlags, {});
    std::string want = kRoot;
    // The first match is on the NAME line; 13 is the length of env-encryptor.
    want.replace(want.find("env-encryptor"), 13, "env-encryptor.exe");
    // The NAME line now reads env-encryptor.exe, so a search with " [" behind the name passes over
    // it and lands on the usage line. 16 covers three blanks and the 13-character name, which
    // leaves the " [" in place.
    want.replace(want.find("   env-encryptor ["), 16, "   env-encryptor.exe");
    EXPECT_EQ(p.RootHelpScreen(), want);
}

TEST(HelpScreens, AlignerCountsCharactersAndAlignsEachRun) {
    // The widest first cell of the first run is bbb, and two blanks follow it, so x and y stand
    // after 5 characters. The empty line ends that run: c is padded on its own and z stands after
    // 3.
    EXPECT_EQ(AlignColumns("a\tx\nbbb\ty\n\nc\tz\n"), "a    x\nbbb  y\n\nc  z\n");
    EXPECT_EQ(AlignColumns("\u00e9\u00e9\tx\nabc\ty\n"), "\u00e9\u00e9   x\nabc  y\n");
    EXPECT_EQ(AlignColumns("no tab\n"), "no tab\n");
}

TEST(HelpScreens, WrapOnlyPastTheWidth) {
    // At offset 3 this ends exactly at 10000, the last width that is not wrapped.
    std::string nearly(9997, 'n');
    EXPECT_EQ(Wrap(nearly, 3), nearly);
    // The description has 21 characters: 9979 + 21 = 10000 stays whole, while 9980 + 21 = 10001
    // breaks before the last word and indents the new line by the offset.
    EXPECT_EQ(Wrap("A new cli application", 9979), "A new cli application");
    EXPECT_EQ(Wrap("A new cli application", 9980), "A new cli\n" + std::string(9980, ' ') + "application");
    // An offset of 10000 leaves no room for text, which then comes back unchanged instead of
    // broken at each blank.
    EXPECT_EQ(Wrap("A new cli application", 10000), "A new cli application");
    // The second word just fits the first line (6000 + 1 + 3996 = 9997); the third does not.
    std::string words = std::string(6000, 'a') + "  " + std::string(3996, 'b') + " c";
    // A wrapped text is rebuilt from its words, so the double blank of the input comes out as one.
    EXPECT_EQ(Wrap(words, 3), std::string(6000, 'a') + " " + std::string(3996, 'b') + "\n   c");
}

TEST(HelpScreens, LongProgramNameWrapsTheNameLine) {
    // Three blanks, the name and " - " put the description at 3 + 9974 + 3 = 9980. One x fewer
    // gives 9979, where its 21 characters just fit.
    std::string name(9974, 'x');
    HelpPrinter p(name, "A new cli application", kFlags, {});
    std::string screen = p.RootHelpScreen();
    // The description's offset (9980) leaves room for "A new cli" only.
    EXPECT_EQ(screen.substr(0, screen.find("\n\nUSAGE")),
              "NAME:\n   " + name + " - A new cli\n" + std::string(9980, ' ') + "application");
    std::string shorter(9973, 'x');
    std::string s2 = HelpPrinter(shorter, "A new cli application", kFlags, {}).RootHelpScreen();
    EXPECT_NE(s2.find("   " + shorter + " - A new cli application\n"), std::string::npos);
}

TEST(RunFlow, HelpRoutes) {
    const std::string noTopicX = "No help topic for 'x'";
    // out is checked on failures too: an unknown topic prints nothing, while a bad flag prints the
    // usage line and a screen, the root's at the top level and the full help screen once the help
    // command is reached. An unknown topic has status 3, or 0 when a help flag was read before it.
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::string message;  // empty: success
        int status;
    } cases[] = {
        {{"-h"}, kRoot, "", 0},
        {{"--help"}, kRoot, "", 0},
        {{"-i", "in.env", "-h"}, kRoot, "", 0},
        {{"-i", "in.env", "-e", "A=1", "--help"}, kRoot, "", 0},
        {{"-h", ""}, kRoot, "", 0},
        {{"help"}, kRoot, "", 0},
        {{"h"}, kRoot, "", 0},
        {{"-i", "in.env", "help"}, kRoot, "", 0},
        {{"help", ""}, kRoot, "", 0},
        {{"--", "help"}, kRoot, "", 0},
        {{"help", "-h"}, kRoot, "", 0},
        {{"-h", "help"}, kHelpShort, "", 0},
        {{"--help", "h"}, kHelpShort, "", 0},
        {{"help", "help"}, kHelpShort, "", 0},
        {{"h", "h"}, kHelpShort, "", 0},
        {{"help", "help", "help"}, kHelpShort, "", 0},
        {{"help", "help", ""}, kHelpShort, "", 0},
        {{"help", "help", "-h"}, kHelpShort, "", 0},
        {{"help", "-h", "help"}, kHelpFull, "", 0},
        {{"help", "-h", "h", "ignored"}, kHelpFull, "", 0},
        {{"help", "x"}, "", noTopicX, 3},
        {{"h", "x", "y"}, "", noTopicX, 3},
        {{"help", "help", "x"}, "", noTopicX, 3},
        {{"help", "HELP"}, "", "No help topic for 'HELP'", 3},
        {{"help", "%v 'q'"}, "", "No help topic for '%v 'q''", 3},
        {{"-h", "x"}, "", noTopicX, 0},
        {{"help", "-h", "x"}, "", noTopicX, 0},
        {{"-h", "Help"}, "", "No help topic for 'Help'", 0},
        {{"-h", "-x"},
         "Incorrect Usage: flag provided but not defined: -x\n\n" + kRoot,
         "flag provided but not defined: -x",
         0},
        {{"-v"},
         "Incorrect Usage: flag provided but not defined: -v\n\n" + kRoot,
         "flag provided but not defined: -v",
         0},
        {{"help", "-x"},
         "Incorrect Usage: flag provided but not defined: -x\n\n" + kHelpFull,
         "flag provided but not defined: -x",
         0},
        {{"help", "-i", "in.env"},
         "Incorrect Usage: flag provided but not defined: -i\n\n" + kHelpFull,
         "flag provided but not defined: -i",
         0},
        {{"help", "help", "--help=maybe"},
         "Incorrect Usage: invalid boolean value \"maybe\" for -help: parse error\n\n" + kHelpFull,
         "invalid boolean value \"maybe\" for -help: parse error",
         0},
    };
    for (const auto& c : cases) {
        std::string label;
        // The brackets make an empty argument visible: {"help", ""} is labelled [help][].
        for (const auto& a : c.args) label += "[" + a + "]";
        Outcome o = run(c.args);
        EXPECT_FALSE(o.actionRan) << label;
        EXPECT_EQ(o.out, c.out) << label;
        EXPECT_EQ(o.ok, c.message.empty()) << label;
        EXPECT_EQ(o.message, c.message) << label;
        EXPECT_EQ(o.status, c.status) << label;
    }
}

TEST(RunFlow, ActionRoutes) {
    // Where help appears here it is no request: it is the value of -i or -e, stands after the
    // positional x, differs in case, or is switched off by =false.
    const std::vector<std::vector<std::string>> cases = {
        {},           {"x", "--help"},    {"HELP"},     {"Help"}, {"input-file"}, {"-i", "help"}, {"x", "help"},
        {"-h=false"}, {"-h", "-h=false"}, {"-e", "-h"},
    };
    for (const auto& args : cases) {
        Outcome o = run(args);
        // An empty command line has no args[0] to use as a label.
        EXPECT_TRUE(o.actionRan) << (args.empty() ? "" : args[0]);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.out, "");
    }
}

TEST(RunFlow, ProgramNamedLikeTheHelpCommandBehavesAsAnyOther) {
    for (std::string name : {"help", "h"}) {
        Outcome o = run({"-h"}, name);
        EXPECT_TRUE(o.ok);
        EXPECT_TRUE(o.out.starts_with("NAME:\n   " + name + " - A new cli application\n")) << o.out;
        std::string full = run({"help", "-h", "help"}, name).out;
        EXPECT_TRUE(full.starts_with("NAME:\n   " + name + " help - Shows a")) << full;
        EXPECT_NE(full.find("COMMANDS:"), std::string::npos);
        EXPECT_EQ(run({"help", "x"}, name).status, 3);
        EXPECT_EQ(run({"-h", "x"}, name).status, 0);
    }
}

TEST(RunFlow, FailedScreenWriteKeepsTheOutcome) {
    std::vector<std::string> diagnostics;
    int writes = 0;
    App app{"A new cli application", kFlags, [](const Context&) -> outcome::Result<int> { return 0; }, {}, {}, false};
    HelpOutput out;
    out.write = [&](std::string_view) -> Result<void> {
        ++writes;
        return utils::Fail("write stdout: no space left on device");
    };
    out.diagnose = [&](std::string_view d) { diagnostics.emplace_back(d); };
    std::vector<std::string> help = {"p", "-h"};
    // A screen that could not be written does not turn a help request into a failure.
    EXPECT_TRUE(cli::Run(app, "env-encryptor", help, out).has_value());
    std::vector<std::string> bad = {"p", "-x"};
    auto r = cli::Run(app, "env-encryptor", bad, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "flag provided but not defined: -x");
    // One write for the -h screen, then two for -x: the usage line and the root screen.
    EXPECT_EQ(writes, 3);
    // The usage line's failure is not reported; each screen's is, once.
    EXPECT_EQ(diagnostics,
              (std::vector<std::string>(2, "help screen not written: write stdout: no space left on device")));
}

TEST(RunFlow, FailureLine) {
    EXPECT_EQ(FailureLine("2025/02/03 09:05:07", "no envioroment variables to encrypt"),
              "2025/02/03 09:05:07 no envioroment variables to encrypt\n");
    // A message that already ends its line gets no second line end.
    EXPECT_EQ(FailureLine("2025/02/03 09:05:07", "invalid env format: KEY\n"),
              "2025/02/03 09:05:07 invalid env format: KEY\n");
}
