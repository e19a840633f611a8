// The env-file grammar of the reading side, as a table of texts and what they set.
#include "common/envfile/env_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text/text.hpp"
#include "support/plain_vars.hpp"

using envfile::ParseEnvText;
using testing_support::plain;
using testing_support::Vars;
using utils::Result;

TEST(EnvFile, ReadsWhatItSets) {
    const struct {
        std::string_view text;
        Vars want;
    } cases[] = {
        {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
        {"", {}},
        {"A=1", {{"A", "1"}}},
        // A byte-order mark at the very start only; CR before LF dropped.
        {"\xEF\xBB\xBF"
         "A=1\r\nB=2\r\n",
         {{"A", "1"}, {"B", "2"}}},
        // Comments: whole lines, and in a value without quotes from the first "#" after a
        // blank (the value ends before that blank); any other "#", quotes and "$" are kept.
        {"# c\n  \t# d\n\n \t \nA=1 # gone\nB=x'y\"z $HOME ${X}\n", {{"A", "1"}, {"B", "x'y\"z $HOME ${X}"}}},
        {"A=a#b #c\n", {{"A", "a#b"}}},
        {"PORT=8080 # http\nURL=https://x.example/#top\nA=#x\nT=a\t#tab\nM=a # b # c\nH=a## b\nW=x\" #\n",
         {{"PORT", "8080"},
          {"URL", "https://x.example/#top"},
          {"A", "#x"},
          {"T", "a"},
          {"M", "a"},
          {"H", "a## b"},
          {"W", "x\""}}},
        // What the encryptor appends for -e 'PASS=ab #1' after the file's bytes: read as a
        // shell and the dotenv readers read it.
        {"A=1\n\nPASS=ab #1\n", {{"A", "1"}, {"PASS", "ab"}}},
        {"export A=1\nexport\tB=2\n  export   C=3\nexport=4\nexportD=5\n",
         {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"export", "4"}, {"exportD", "5"}}},
        // Names and values trimmed of Unicode White_Space; "=" after the first belongs to the value.
        {" A.b-c_9 = spaced  value \t\n_X==b\nE=\n", {{"A.b-c_9", "spaced  value"}, {"_X", "=b"}, {"E", ""}}},
        {"A=1\nx-y=2\n", {{"A", "1"}, {"x-y", "2"}}},
        {"x-y=2\nA_NAME_OF_SIXTEEN_OR_MORE=3\nB=4\n", {{"x-y", "2"}, {"A_NAME_OF_SIXTEEN_OR_MORE", "3"}, {"B", "4"}}},
        {"\xC2\xA0N\xC2\xA0=\xE3\x80\x80v\xE3\x80\x80\n", {{"N", "v"}}},
        // Single quotes: literal, to the next quote; a comment may follow.
        {"A='  x \\n $y '  # c\nP='C:\\new'\n", {{"A", "  x \\n $y "}, {"P", "C:\\new"}}},
        // Double quotes: five escapes, any other backslash stays.
        {"A=\"a\\\\b\\\"c\\nd\\re\\tf\\x\\\"\" # c\nW=\"C:\\new\"\n",
         {{"A", "a\\b\"c\nd\re\tf\\x\""}, {"W", "C:\new"}}},
        // Quoted values over several lines (a PEM key), CR before LF dropped inside too.
        {"KEY=\"-----BEGIN-----\r\nabc\r\n-----END-----\"\r\nB='1\n2'\n",
         {{"KEY", "-----BEGIN-----\nabc\n-----END-----"}, {"B", "1\n2"}}},
        // A marker-like line inside a quoted value is part of it.
        {"A='x\n=======\n<<<<<<< y'\n", {{"A", "x\n=======\n<<<<<<< y"}}},
        // The last line that sets a name wins; the order is that of first appearance; case counts.
        {"A=1\nB=2\nA=3\na=4\n", {{"A", "3"}, {"B", "2"}, {"a", "4"}}},
        // A lone CR inside a line is part of the value.
        {"A=x\ry\n", {{"A", "x\ry"}}},
        {"A=''\nB=\"\"\n", {{"A", ""}, {"B", ""}}},
    };
    for (const auto& c : cases) {
        auto got = ParseEnvText(c.text);
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
        EXPECT_EQ(plain(*got), c.want) << c.text;
        // Whether every name is a shell variable's too.
        const bool shell = std::none_of(c.want.begin(), c.want.end(),
                                        [](const auto& v) { return v.first.find_first_of(".-") != std::string::npos; });
        EXPECT_EQ(got->ShellNames(), shell) << c.text;
    }
}

TEST(EnvFile, ManyNamesGoThroughTheTable) {
    // Past a handful of names the lookup changes; a name set again after that is still
    // one variable, with its last value.
    std::string text;
    Vars want;
    for (int i = 0; i < 40; ++i) {
        text += "V" + std::to_string(i) + "=" + std::to_string(i) + "\n";
        want.emplace_back("V" + std::to_string(i), std::to_string(i));
    }
    text += "V3=again\nV20=later\nV39=last\n";
    want[3].second = "again", want[20].second = "later", want[39].second = "last";
    auto got = ParseEnvText(text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(plain(*got), want);
}

TEST(EnvFile, NamesWithoutCaseAreOneName) {
    // As a Windows environment sees them: the place of the first line, the spelling and
    // the value of the last, with few names and with many.
    const std::pair<std::string, Vars> cases[] = {
        {"DB_URL=first\nB=1\ndb_url=second\n", {{"db_url", "second"}, {"B", "1"}}},
        {"A=1\na=2\nA=3\n", {{"A", "3"}}},
        {"x=1\nX=2\ny=3\n", {{"X", "2"}, {"y", "3"}}},
    };
    for (const auto& [text, want] : cases) {
        auto got = ParseEnvText(text, true);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(plain(*got), want) << text;
        EXPECT_NE(plain(*ParseEnvText(text)), want) << text << ": with case they are two names";
    }
    std::string many;
    for (int i = 0; i < 30; ++i) many += "V" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    many += "v7=lower\n";
    auto got = ParseEnvText(many, true);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 30u);
    EXPECT_EQ((*got)[7].name, "v7");
    EXPECT_EQ(utils::AsText((*got)[7].value), "lower");
}

// A large text of many names, set again later (in other case too) with values as written
// and with escapes, read as a plain model of last values in the order of first names: one
// of a few thousand names, and one of names enough for the reading's second thread (the
// last of them set again after its last full batch).
TEST(EnvFile, ManyNamesKeepTheirPlaceAndTheirLastValue) {
    for (const int count : {4000, 70000})
        for (bool ignoreCase : {false, true}) {
            std::string text;
            Vars want;
            std::map<std::string, std::size_t> at;  // a name (in upper case without case) and its place in want
            auto set = [&](std::string name, std::string written, std::string value) {
                text += name + "=" + written + "\n";
                std::string key = name;
                if (ignoreCase)
                    std::transform(key.begin(), key.end(), key.begin(), [](char c) { return std::toupper(c); });
                if (const auto found = at.find(key); found != at.end()) {
                    want[found->second] = {name, value};
                    return;
                }
                at.emplace(key, want.size());
                want.emplace_back(name, value);
            };
            for (int i = 0; i < count; ++i) {
                const std::string n = "NAME_" + std::to_string(i * 7919 % (count + 1));
                set(n, "v" + std::to_string(i), "v" + std::to_string(i));
                if (i % 97 == 0) text += "\n# a comment line\n";
                if (i % 13 == 0)
                    set("NAME_" + std::to_string(i / 2), "\"q\\n" + std::to_string(i) + "\"",
                        "q\n" + std::to_string(i));
                if (i % 17 == 0)
                    set("name_" + std::to_string(i / 3), "'s" + std::to_string(i) + "'", "s" + std::to_string(i));
            }
            set("NAME_1", "tail", "tail");
            ASSERT_GT(text.size(), std::size_t{1} << 16);
            auto got = ParseEnvText(text, ignoreCase);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(plain(*got), want) << count << " ignoreCase " << ignoreCase;
        }
}

TEST(EnvFile, AVeryLargeTextReadsAsASmallOne) {
    // Over 8 MiB (counted in halves before the reading): 300,000 names, every thousandth
    // set again at the end, against the same lines read in small texts.
    std::string text, tail;
    for (int i = 0; i < 300000; ++i) {
        text += "VARIABLE_" + std::to_string(i) + "=value-" + std::to_string(i) + "-0123456789\n";
        if (i % 1000 == 0) tail += "VARIABLE_" + std::to_string(i) + "=again-" + std::to_string(i) + "\n";
    }
    text += tail;
    ASSERT_GT(text.size(), std::size_t{8} << 20);
    auto got = ParseEnvText(text);
    ASSERT_TRUE(got.has_value()) << got->size();
    ASSERT_EQ(got->size(), 300000u);
    for (std::size_t i = 0; i < got->size(); i += 997) {
        const std::string want =
            (i % 1000 == 0 ? "again-" + std::to_string(i) : "value-" + std::to_string(i) + "-0123456789");
        EXPECT_EQ((*got)[i].name, "VARIABLE_" + std::to_string(i));
        EXPECT_EQ(utils::AsText((*got)[i].value), want) << i;
    }
    for (std::size_t i = 0; i < got->size(); i += 1000)
        EXPECT_EQ(utils::AsText((*got)[i].value).substr(0, 6), "again-");
}
TEST(EnvFile, ErrorsNameTheLineAndNeverItsText) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"A=1\nsecret\n", "env text line 2: missing \"=\""},
        {"export A\n", "env text line 1: missing \"=\""},
        {"export =1\n", "env text line 1: invalid name"},
        {"=secret\n", "env text line 1: invalid name"},
        {"1A=secret\n", "env text line 1: invalid name"},
        {"A B=secret\n", "env text line 1: invalid name"},
        {"\xC3\x84=secret\n", "env text line 1: invalid name"},
        {"A=1\n\xEF\xBB\xBF"
         "B=2\n",
         "env text line 2: invalid name"},
        {"A=1\nB='secret\n\nC=2\n", "env text line 2: unterminated quote"},
        // A merge's conflict markers: seven or more of one character at a line's start.
        {"A=1\n<<<<<<< ours\nA=2\n", "env text line 2: merge conflict marker"},
        {"A='x\ny'\n=======\n", "env text line 3: merge conflict marker"},
        {">>>>>>>>>> theirs\n", "env text line 1: merge conflict marker"},
        {"<<<<<< six\n", "env text line 1: missing \"=\""},
        {"A=\"secret\\\"\n", "env text line 1: unterminated quote"},
        {"A='secret' tail\n", "env text line 1: text after closing quote"},
        {"A=\"x\"\"y\"\n", "env text line 1: text after closing quote"},
        {"A='x\nsecret' tail\n", "env text line 2: text after closing quote"},
        // Lines are counted through a value that spans several.
        {"A='x\ny'\nB\n", "env text line 3: missing \"=\""},
        {"A=\"x\r\ny\"\r\n\r\nsecret\r\n", "env text line 4: missing \"=\""},
    };
    for (auto [text, want] : cases) {
        auto got = ParseEnvText(text);
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error().message, want) << text;
    }
}
