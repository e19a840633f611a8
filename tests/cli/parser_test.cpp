// Flag reading: every form of a flag, the end of flag reading, lists, booleans and
// the parse messages.
#include "common/cli/parser.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace cli;

namespace {

// Feeds argument lists to Parse and compares either the values read or the exact error message.
// Each test is a table of cases built by ok or fails and run by check, which reads every flag kind
// back from the parse result. The order of this table matters twice: check addresses its entries
// by index, and when several flags are given in two forms the first entry in the table is the one
// reported.
const Flag kFlags[] = {
    {"input-file", "i", FlagKind::Text, "env file for encryption"},
    {"output-file", "o", FlagKind::Text, "name for output encrypted file"},
    {"env", "e", FlagKind::List, "Environment variables in key=value format"},
    kHelpFlag,
};

// The defaults stand for a flag that was not given, so a case names just what differs. Designated
// initializers must follow the order of these fields. An empty text value equals an absent one
// here: {"-i", ""} also expects a plain {}.
struct Want {
    std::string input{}, output{};
    std::vector<std::string> env{};
    bool help = false;
    std::vector<std::string> positionals{};
};

// error is compared only when want is empty; ok fills it with an empty string.
struct Case {
    std::vector<std::string> args;
    std::optional<Want> want;  // none: the parse fails with error
    std::string error;
};

// The ASSERT macros return from this function alone, so one failed case does not stop the caller's
// loop over the rest of its table.
void check(const Case& c) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    auto r = Parse(kFlags, c.args);
    if (!c.want) {
        ASSERT_FALSE(r.has_value()) << label;
        EXPECT_EQ(r.error().message, c.error) << label;
        return;
    }
    // The streamed part is evaluated only when the assertion fails, which is what allows r.error()
    // here: a successful result holds no error to read.
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error().message;
    EXPECT_EQ(r->Text(kFlags[0]), c.want->input) << label;
    EXPECT_EQ(r->Text(kFlags[1]), c.want->output) << label;
    auto list = r->List(kFlags[2]);
    // Copied into a vector so that the whole list, its order and its length are compared at once.
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), c.want->env) << label;
    EXPECT_EQ(r->Bool(kHelpFlag), c.want->help) << label;
    auto pos = r->Positionals();
    EXPECT_EQ(std::vector<std::string>(pos.begin(), pos.end()), c.want->positionals) << label;
}

Case ok(std::vector<std::string> args, Want want) { return {std::move(args), std::move(want), ""}; }
Case fails(std::vector<std::string> args, std::string error) {
    return {std::move(args), std::nullopt, std::move(error)};
}

}  // namespace

TEST(Parse, FlagForms) {
    // A text flag takes the next argument whatever it looks like, so "-i", "-e" gives the value -e
    // and "-i", "--" gives --. With "=", the first one splits: -i==x gives =x. A repeated flag
    // keeps its last value.
    const Case cases[] = {
        ok({}, {}),
        ok({"-i", "a.env"}, {.input = "a.env"}),
        ok({"--i", "a.env"}, {.input = "a.env"}),
        ok({"-i=a.env"}, {.input = "a.env"}),
        ok({"-input-file", "a.env"}, {.input = "a.env"}),
        ok({"--input-file=a.env"}, {.input = "a.env"}),
        ok({"-i", "a.env", "-i", "b.env"}, {.input = "b.env"}),
        ok({"-i="}, {}),
        ok({"-i==x"}, {.input = "=x"}),
        ok({"-i", "-e"}, {.input = "-e"}),
        ok({"-i", "--"}, {.input = "--"}),
        ok({"-i", ""}, {}),
        ok({"-o", "out.env", "-i", "in.env"}, {.input = "in.env", .output = "out.env"}),
        ok({"-i", "a b=c", "-o", "\"q\"\\"}, {.input = "a b=c", .output = "\"q\"\\"}),
    };
    for (const auto& c : cases) check(c);
}

TEST(Parse, FlagReadingEnds) {
    // The first argument that is no flag ends the reading and stays in the positionals with all
    // that follows; a lone "-" and an empty argument count as such. "--" ends it too but is
    // dropped, so of two only the second remains. A boolean flag does not take the next argument,
    // which leaves true as a positional after -h.
    const Case cases[] = {
        ok({"a.env", "-i", "b.env"}, {.positionals = {"a.env", "-i", "b.env"}}),
        ok({"-i", "a.env", "--", "-o", "x"}, {.input = "a.env", .positionals = {"-o", "x"}}),
        ok({"--"}, {}),
        ok({"--", "--"}, {.positionals = {"--"}}),
        ok({"-", "-i", "x"}, {.positionals = {"-", "-i", "x"}}),
        ok({"", "-i", "x"}, {.positionals = {"", "-i", "x"}}),
        ok({"x", "--help"}, {.positionals = {"x", "--help"}}),
        ok({"-h", "true"}, {.help = true, .positionals = {"true"}}),
        ok({"input-file", "-x"}, {.positionals = {"input-file", "-x"}}),
    };
    for (const auto& c : cases) check(c);
}

TEST(Parse, ListValues) {
    const Case cases[] = {
        ok({"-e", "A=1", "-e", "B=2"}, {.env = {"A=1", "B=2"}}),
        ok({"-e", "A=1,B=2"}, {.env = {"A=1", "B=2"}}),
        ok({"-e", " A=1 , B=2 "}, {.env = {"A=1", "B=2"}}),
        ok({"-e", "A = 1"}, {.env = {"A = 1"}}),
        ok({"-e", "URL=a,b"}, {.env = {"URL=a", "b"}}),
        ok({"-e="}, {.env = {""}}),
        ok({"-e", ""}, {.env = {""}}),
        ok({"-e", ","}, {.env = {"", ""}}),
        ok({"-e", "   "}, {.env = {""}}),
        ok({"-e=A=1"}, {.env = {"A=1"}}),
        ok({"-e", "-h"}, {.env = {"-h"}}),
        ok({"-e", "\"A=1,B\"=2"}, {.env = {"\"A=1", "B\"=2"}}),
        ok({"--env", "\u3000K=\u00e9\u00a0,\tL=2\n"}, {.env = {"K=\u00e9", "L=2"}}),
    };
    for (const auto& c : cases) check(c);
}

TEST(Parse, HelpFlagValues) {
    const Case cases[] = {
        ok({"-h"}, {.help = true}),
        ok({"--help"}, {.help = true}),
        ok({"-h", "-h"}, {.help = true}),
        ok({"-h", "-h=false"}, {}),
        ok({"-h=false"}, {}),
        ok({"-h=0"}, {}),
        ok({"--help=F"}, {}),
        ok({"-help=FALSE"}, {}),
        ok({"-h=1"}, {.help = true}),
        ok({"-h=t"}, {.help = true}),
        ok({"-h=T"}, {.help = true}),
        ok({"-h=True"}, {.help = true}),
        ok({"-h=TRUE"}, {.help = true}),
        ok({"-h=f", "-h=true"}, {.help = true}),
        ok({"-i", "in.env", "-e", "A=1", "--help"}, {.input = "in.env", .env = {"A=1"}, .help = true}),
        ok({"-i", "-h"}, {.input = "-h"}),
        fails({"-h=yes"}, "invalid boolean value \"yes\" for -h: parse error"),
        fails({"-h="}, "invalid boolean value \"\" for -h: parse error"),
        fails({"--help=on"}, "invalid boolean value \"on\" for -help: parse error"),
        fails({"-h=tRUE"}, "invalid boolean value \"tRUE\" for -h: parse error"),
        fails({"-h=a\"b\\\n\xff\u00a0"}, "invalid boolean value \"a\\\"b\\\\\\n\\xff\\u00a0\" for -h: parse error"),
    };
    for (const auto& c : cases) check(c);
}

TEST(Parse, Failures) {
    // Reading stops at the first bad argument, and the check for two forms comes only after all
    // flags are read: "-i", "a", "-input-file", "b", "-x" reports -x. That check names the short
    // form first, whichever was typed first. Short flags cannot be joined or carry a value without
    // "=", so -ie and -ia.env are looked up as whole names.
    const Case cases[] = {
        fails({"-x"}, "flag provided but not defined: -x"),
        fails({"--x=1"}, "flag provided but not defined: -x"),
        fails({"-I"}, "flag provided but not defined: -I"),
        fails({"-v"}, "flag provided but not defined: -v"),
        fails({"--version"}, "flag provided but not defined: -version"),
        fails({"--generate-bash-completion"}, "flag provided but not defined: -generate-bash-completion"),
        fails({"-ie"}, "flag provided but not defined: -ie"),
        fails({"-ia.env"}, "flag provided but not defined: -ia.env"),
        fails({"-Input-file", "x"}, "flag provided but not defined: -Input-file"),
        fails({"---i"}, "bad flag syntax: ---i"),
        fails({"-=x"}, "bad flag syntax: -=x"),
        fails({"--=x"}, "bad flag syntax: --=x"),
        fails({"---"}, "bad flag syntax: ---"),
        fails({"-i"}, "flag needs an argument: -i"),
        fails({"--input-file"}, "flag needs an argument: -input-file"),
        fails({"-o", "x", "-e"}, "flag needs an argument: -e"),
        fails({"-h", "-x"}, "flag provided but not defined: -x"),
        fails({"-h", "--help"}, "Cannot use two forms of the same flag: h help"),
        fails({"-i", "a.env", "--input-file", "b.env"}, "Cannot use two forms of the same flag: i input-file"),
        fails({"--input-file", "b.env", "-i", "a.env"}, "Cannot use two forms of the same flag: i input-file"),
        fails({"-e", "A=1", "-env", "B=2"}, "Cannot use two forms of the same flag: e env"),
        fails({"-h", "-help", "-o", "1", "-output-file", "2"}, "Cannot use two forms of the same flag: o output-file"),
        fails({"-i", "a", "-input-file", "b", "-x"}, "flag provided but not defined: -x"),
        fails({"-i", "a", "-x", "-input-file"}, "flag provided but not defined: -x"),
    };
    for (const auto& c : cases) check(c);
}

TEST(Parse, HelpCommandLevelKnowsOnlyTheHelpFlag) {
    // Parse knows just the table it is handed: -i, valid with kFlags, is undefined here. The help
    // command's flags are refused in the same way in the run flow.
    const Flag helpOnly[] = {kHelpFlag};
    const std::vector<std::string> args = {"-i", "x"};
    auto r = Parse(helpOnly, args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "flag provided but not defined: -i");
}
