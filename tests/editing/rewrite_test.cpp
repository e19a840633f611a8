// The -s and -u rewriter as tables of texts, changes and what the text becomes.
#include "rewrite.hpp"

#include <gtest/gtest.h>

#include "common/envfile/env_file.hpp"

using editing::Change;
using editing::Rewrite;

namespace {

Change set(std::string name, std::string_view value) {
    return {Change::Kind::Set, std::move(name), utils::SecureBytes(value.begin(), value.end())};
}
Change unset(std::string name) { return {Change::Kind::Unset, std::move(name), {}}; }

}  // namespace

TEST(Rewrite, ChangesOnlyTheLinesConcerned) {
    const struct {
        std::string text;
        std::vector<Change> changes;
        std::string want;
        bool ignoreCase = false;
    } cases[] = {
        // The last line takes the value; earlier ones go; everything else stays.
        {"# head\nA=1\n\nB=2\nA=3 # a value with #\n", {set("A", "new")}, "# head\n\nB=2\nA=new\n"},
        {"export A='old'  # keep\n", {set("A", "new value")}, "export A='new value'  # keep\n"},
        {"  A = 1\n", {set("A", "2")}, "  A = 2\n"},
        {"A=1\r\nB=2\r\n", {set("B", "3")}, "A=1\r\nB=3\r\n"},
        // New names at the end, after a line feed where the text lacks one; CR LF kept.
        {"A=1", {set("B", "2")}, "A=1\nB=2\n"},
        {"A=1\r\n", {set("B", "2")}, "A=1\r\nB=2\r\n"},
        {"", {set("B", "x")}, "B=x\n"},
        // Values as they read back: as they are, in single quotes, in double quotes.
        {"",
         {set("A", "a, b=c"), set("B", " padded "), set("C", "it's\n2"), set("D", "'q'")},
         "A=a, b=c\nB=' padded '\nC=\"it's\\n2\"\nD=\"'q'\"\n"},
        {"", {set("E", "")}, "E=\n"},
        // Unset removes every line, a quoted value over lines too.
        {"A=1\nK=\"-----BEGIN-----\nabc\n-----END-----\"\nB=2\nK=x\n", {unset("K")}, "A=1\nB=2\n"},
        // In order: set then unset, unset then set.
        {"A=1\n", {set("B", "2"), unset("A")}, "B=2\n"},
        {"A=1\n", {unset("A"), set("A", "2")}, "A=2\n"},
        // Without case (Windows): one name, the spelling given.
        {"db_url=1\nX=0\nDB_URL=2\n", {set("Db_Url", "3")}, "X=0\nDb_Url=3\n", true},
    };
    for (const auto& c : cases) {
        auto got = Rewrite(c.text, c.changes, c.ignoreCase);
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
        EXPECT_EQ(utils::AsText(*got), c.want) << c.text;
    }
}

TEST(Rewrite, RefusesWhatCannotBeWritten) {
    const std::pair<std::vector<Change>, std::string> cases[] = {
        {{unset("NOPE")}, "variable not set: NOPE"},
        {{set("1A", "x")}, "invalid name: 1A"},
        {{set("A B", "x")}, "invalid name: A B"},
        {{set("A", "\x1b[2J")}, "value of A is not printable"},
        {{set("A", "\xff")}, "value of A is not printable"},
    };
    for (const auto& [changes, want] : cases) {
        auto got = Rewrite("A=1\n", changes, false);
        ASSERT_FALSE(got.has_value()) << want;
        EXPECT_EQ(got.error().message, want);
    }
    const std::vector<Change> one = {set("A", "x")};
    auto bad = Rewrite("A='open\n", one, false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "env text line 1: unterminated quote");
}

TEST(Rewrite, EveryFormReadsBack) {
    for (std::string_view v : {"plain", " lead", "trail ", "'", "\"", "a'b\"c", "back\\slash", "x\r\ny", "\t",
                               "#not a comment", "$HOME", "caf\xC3\xA9", "\"quoted\" # x", "'C:\\new'"}) {
        for (bool quoted : {false, true}) {
            const std::string text = "A=" + std::string(std::string_view(editing::WriteValue(v, quoted))) + "\n";
            auto vars = envfile::ParseEnvText(text);
            ASSERT_TRUE(vars.has_value()) << text;
            ASSERT_EQ(vars->size(), 1u) << text;
            EXPECT_EQ(utils::AsText((*vars)[0].value), v) << text;
        }
    }
}
