// The -s and -u rewriter as tables of texts, changes and what the text becomes.
#include "rewrite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <random>

#include "common/envfile/env_file.hpp"
#include "common/envfile/write_value.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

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
        {"# head\nA=1\n\nB=2\nA=3 # a comment\n", {set("A", "new")}, "# head\n\nB=2\nA=new # a comment\n"},
        {"export A='old'  # keep\n", {set("A", "new value")}, "export A='new value'  # keep\n"},
        {"  A = 1\n", {set("A", "2")}, "  A = 2\n"},
        {"A=1\r\nB=2\r\n", {set("B", "3")}, "A=1\r\nB=3\r\n"},
        // An empty value before a comment goes in quotes: "B= # n" would be the value "# n".
        {"export B=\"x\" # n\n", {set("B", "")}, "export B='' # n\n"},
        // A comment right after a closing quote stays one: the new value keeps its quotes.
        {"A=' b'# c\n", {set("A", "new")}, "A='new'# c\n"},
        // New names at the end, after a line feed where the text lacks one; CR LF kept.
        // A comment after a tab keeps its tab; a value with a final backslash its form.
        {"A=x\t# c\n", {set("A", "y")}, "A=y\t# c\n"},
        {"A=x\t# c\n", {set("A", "a\\")}, "A=a\\\t# c\n"},
        {"A=1", {set("B", "2")}, "A=1\nB=2\n"},
        {"A=1\r\n", {set("B", "2")}, "A=1\r\nB=2\r\n"},
        {"", {set("B", "x")}, "B=x\n"},
        // Values in the first form that this reader, the dotenv readers and a shell read
        // alike: bare (a few safe characters only), in single quotes, in double quotes (line
        // ends as they are); else the form this reader reads back.
        {"",
         {set("A", "a,b=c:/x@y+z-1.2_3"), set("B", " padded "), set("C", "it's\n2"), set("D", "'q'"), set("T", "~/x"),
          set("S", "a\\b"), set("V", "${HOME}"), set("W", "it's $x")},
         "A=a,b=c:/x@y+z-1.2_3\nB=' padded '\nC=\"it's\n2\"\nD=\"'q'\"\nT='~/x'\nS=\"a\\\\b\"\n"
         "V=${HOME}\nW=it's $x\n"},
        // A new line takes the line end that the text's lines mostly use.
        {"A=1\r\nB=2\r\n\n", {set("C", "3")}, "A=1\r\nB=2\r\n\nC=3\r\n"},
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
            const std::string text = "A=" + std::string(std::string_view(envfile::WriteValue(v, quoted))) + "\n";
            auto vars = envfile::ParseEnvText(text);
            ASSERT_TRUE(vars.has_value()) << text;
            ASSERT_EQ(vars->size(), 1u) << text;
            EXPECT_EQ(utils::AsText((*vars)[0].value), v) << text;
        }
    }
}

namespace {

// Whether the writer has a form for value that every reader reads alike (the README lists
// the values that have none: a CR, a "${", a "'" or a backslash together with a "$" or a
// backtick, a final backslash).
bool hasCommonForm(std::string_view v) {
    auto has = [&](std::string_view part) { return v.find(part) != std::string_view::npos; };
    const bool plain = std::all_of(v.begin(), v.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("_-./:@+,=").find(c) != std::string_view::npos;
    });
    return plain || (!has("'") && !has("\\") && !has("${") && !has("\r")) ||
           (!has("$") && !has("`") && !has("\r") && !v.ends_with('\\'));
}

// The NUL-separated values a program printed.
std::vector<std::string> split(const std::string& out) {
    std::vector<std::string> values;
    for (std::size_t from = 0, nul; (nul = out.find('\0', from)) != std::string::npos; from = nul + 1)
        values.push_back(out.substr(from, nul - from));
    return values;
}

}  // namespace

// Random values written by the rewriter are read alike by this reader, python-dotenv (with
// interpolation and without) and a POSIX shell's "set -a; . FILE" (bash and dash).
TEST(Rewrite, EveryReaderReadsTheFormsAlike) {
    if (testing_support::kWindows) GTEST_SKIP() << "skipped: the readers are POSIX programs";
    if (std::system("/usr/bin/python3 -c 'import dotenv' 2>/dev/null && command -v bash dash >/dev/null") != 0)
        GTEST_SKIP() << "skipped: python3-dotenv, bash or dash is not installed";
    const std::vector<std::string> pieces = {
        "a",  "Z",  "0",   "_",  "-",   ".", "/", ":", "@", "+",  ",",  "=",    " ",        "\t",
        "'",  "\"", "\\",  "$",  "`",   "#", "~", "!", "*", "?",  "&",  ";",    "|",        "<",
        ">",  "(",  ")",   "{",  "}",   "[", "]", "^", "%", "\n", "\r", "\r\n", "\xC3\xA9", "\xE6\x97\xA5",
        "${", "$(", "\\n", "''", "\"\""};
    std::mt19937 random(20261220);
    std::vector<std::string> values = {"",    "plain", "two words", "it's", "a \"b\"",     "C:\\new",
                                       "~/x", "$HOME", "x # y",     "#top", "line\nbreak", "tab\there"};
    while (values.size() < 400) {
        std::string v;
        for (int n = static_cast<int>(random() % 8) + 1; n > 0; --n) v += pieces[random() % pieces.size()];
        values.push_back(v);
    }
    // This reader reads every value back; the others get the values that have a common
    // form (a line without one may break a shell's reading of the whole file).
    std::vector<Change> all;
    for (std::size_t i = 0; i < values.size(); ++i) all.push_back(set("V" + std::to_string(i), values[i]));
    auto whole = Rewrite("", all, false);
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    auto ours = envfile::ParseEnvText(utils::AsText(*whole));
    ASSERT_TRUE(ours.has_value());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(utils::AsText((*ours)[i].value), values[i]) << "this reader, V" << i;
    std::erase_if(values, [](const std::string& v) { return !hasCommonForm(v); });
    ASSERT_GT(values.size(), 200u) << "too few values with a common form to tell anything";
    std::vector<Change> changes;
    for (std::size_t i = 0; i < values.size(); ++i) changes.push_back(set("V" + std::to_string(i), values[i]));
    auto text = Rewrite("", changes, false);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    testing_support::TempDir dir;
    const std::string file = dir / "all.env";
    testing_support::WriteFile(file, utils::AsText(*text));

    std::string names;
    for (std::size_t i = 0; i < values.size(); ++i) names += " \"$V" + std::to_string(i) + "\"";
    testing_support::ProcessOptions o;
    const std::string python =
        "import sys\nfrom dotenv import dotenv_values\n"
        "d = dotenv_values(sys.argv[1], interpolate=sys.argv[2] == '1')\n"
        "sys.stdout.buffer.write(b''.join((d.get('V%d' % i) or '').encode() + b'\\0' "
        "for i in range(int(sys.argv[3]))))\n";
    std::map<std::string, std::vector<std::string>> read;
    for (const char* interpolate : {"0", "1"})
        read[std::string("python-dotenv, interpolate=") + interpolate] =
            split(testing_support::RunProcess("/usr/bin/python3",
                                              {"-c", python, file, interpolate, std::to_string(values.size())}, o)
                      .out);
    for (const char* shell : {"bash", "dash"})
        read[shell] =
            split(testing_support::RunProcess("/usr/bin/env",
                                              {shell, "-c", "set -a; . \"$1\"; printf '%s\\0'" + names, shell, file}, o)
                      .out);
    for (const auto& [reader, got] : read) {
        ASSERT_EQ(got.size(), values.size()) << reader << " did not read the file:\n" << utils::AsText(*text);
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(got[i], values[i]) << reader << ", V" << i << " in:\n" << utils::AsText(*text);
    }
}
