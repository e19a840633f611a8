// The system layer: program names, whole-file read and write with system texts.
#include "common/system/system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/core/utils/aes.hpp"
#include "common/core/utils/os.hpp"
#include "common/core/utils/test_seams.hpp"
#include "common/system/arena.hpp"
#include "common/system/fault_plan.hpp"
#include "common/system/platform_rules.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

using namespace testing_support;

namespace {
// The programs' own prefixes, so that the names the tests look for are theirs.
constexpr std::string_view kPrefix = ".env-encryptor-";
// The tests hand this prefix to WriteNewFile and the one above to WriteWholeFile. Only the first
// of the two turns up below in a spelled-out file name, the temporary name that a test occupies in
// advance.
constexpr std::string_view kNewPrefix = ".env-decryptor-";
}  // namespace

// An empty name gives ".", trailing slashes are dropped before the last part is taken, and a name
// of slashes alone gives "/". A backslash is an ordinary character here, so the Windows path in
// the last row comes back whole.
TEST(ProgramName, PosixBaseName) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a/b/env-encryptor", "env-encryptor"},
        {"env-encryptor", "env-encryptor"},
        {"", "."},
        {"/usr/bin/x/", "x"},
        {"///", "/"},
        {"./bin/tool.exe", "tool.exe"},
        {R"(C:\tools\x.exe)", R"(C:\tools\x.exe)"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(sys::PosixBaseName(in), want) << in;
}

// Both kinds of slash separate parts, and a drive or a server with its share counts as a root, not
// as a part. A name that is only a root, such as "C:" or \\server\share, therefore gives a single
// backslash, while "C:tool.exe" loses its drive although no separator follows it.
TEST(ProgramName, WindowsRules) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"(C:\tools\env-encryptor.exe)", "env-encryptor.exe"},
        {R"(.\bin/env-encryptor)", "env-encryptor"},
        {"env-encryptor", "env-encryptor"},
        {R"(\\server\share\x.exe)", "x.exe"},
        {R"(\\server\share)", "\\"},
        {R"(\\server\share\)", "\\"},
        {R"(\\.\C:\dir\tool.exe)", "tool.exe"},
        {R"(\\?\C:\tool.exe)", "tool.exe"},
        {"", "."},
        {R"(\\\)", "\\"},
        {"/", "\\"},
        {"C:", "\\"},
        {R"(C:\)", "\\"},
        {"C:tool.exe", "tool.exe"},
        {R"(C:\tools\sub\\)", "sub"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(sys::WindowsProgramName(in), want) << in;
}

TEST(Files, ReadWholeFileErrors) {
    TempDir dir;
    // One buffer serves both failing reads, so the check for emptiness at the end covers the
    // missing file and the folder together.
    utils::SecureBytes out;
    auto missing = sys::ReadWholeFile(dir / "none.env", out);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "open " + (dir / "none.env") + ": " + SystemTextFor(Fault::FileNotFound));
    std::filesystem::create_directory(dir.path() / "d.env");
    auto directory = sys::ReadWholeFile(dir / "d.env", out);
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().message, InputDirectoryMessage(dir / "d.env"));
    EXPECT_TRUE(out.empty());
}

TEST(Files, ReadAppendsAndReservesWhatTheCallerAsks) {
    TempDir dir;
    testing_support::WriteFile(dir / "f", "hello");
    // Two bytes are in the buffer before the read. They must still be in front afterwards, and
    // they are not counted in the size the callback is told: 5 for "hello", not 7.
    utils::SecureBytes out = {'>', '>'};
    std::size_t reported = 0;
    // The callback receives the file's size and answers with the capacity wanted. Asking for 100
    // where 7 bytes would do makes the effect visible in capacity(), so a caller can add to the
    // buffer later without it being reallocated.
    auto r = sys::ReadWholeFile(dir / "f", out, [&](std::size_t n) {
        reported = n;
        return std::size_t{100};
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(reported, 5u);
    EXPECT_EQ(utils::AsText(out), ">>hello");
    EXPECT_GE(out.capacity(), 100u);
}

TEST(Files, WriteCreatesTruncatesAndReports) {
    TempDir dir;
    std::string name = dir / "out.cenv";
    // The old content is 1000 bytes and the new one 11, so any part of the old file that outlived
    // the write would show up in the comparison.
    testing_support::WriteFile(name, std::string(1000, 'x'));
    std::string content = "new content";
    ASSERT_TRUE(sys::WriteWholeFile(name, kPrefix, utils::AsBytes(content)).has_value());
    EXPECT_EQ(testing_support::ReadFile(name), content);

    // A folder as the output is reported with the fixed words "is a directory" on every platform,
    // not with the system's own text, which differs between them.
    auto isDir = sys::WriteWholeFile(dir.path().string(), kPrefix, utils::AsBytes(content));
    ASSERT_FALSE(isDir.has_value());
    EXPECT_EQ(isDir.error().message, "open " + dir.path().string() + ": is a directory");

    // The error names the output the caller asked for. No temporary name may appear in it, even
    // though the folder that is missing is the one a temporary file would go into.
    auto noDir = sys::WriteWholeFile(dir / "no/such.cenv", kPrefix, utils::AsBytes(content));
    ASSERT_FALSE(noDir.has_value());
    EXPECT_EQ(noDir.error().message, "open " + (dir / "no/such.cenv") + ": " + SystemTextFor(Fault::PathNotFound));
}

// A turn keeps a second writer out and lets readers and the holder's own writes in: the
// replacing step (ReplaceFileW on Windows), and the write in place of a file with two
// names, which takes no second lock.
TEST(Files, AWriteTurnKeepsOtherWritersOutAndItsHolderIn) {
    TempDir dir;
    const std::string name = dir / "p.cenv";
    testing_support::WriteFile(name, "old");
    std::filesystem::create_hard_link(Utf8Path(name), dir.path() / "second");
    for (const std::string& kept : {std::string("second"), std::string()}) {
        if (kept.empty()) std::filesystem::remove(dir.path() / "second");
        auto turn = sys::TakeWriteTurn(name, 0, {});
        ASSERT_TRUE(turn && turn->Held());
        int waited = 0;
        EXPECT_FALSE(sys::TakeWriteTurn(name, 120, [&] { ++waited; }).has_value());
        EXPECT_EQ(waited, 1);
        EXPECT_EQ(testing_support::ReadFile(name), kept.empty() ? "in place" : "old");
        const std::string content = kept.empty() ? "replaced" : "in place";
        auto r = sys::WriteWholeFile(name, kPrefix, utils::AsBytes(content), nullptr, sys::Durability::Plain, &*turn);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(testing_support::ReadFile(name), content);
        if (!kept.empty()) {
            EXPECT_EQ(testing_support::ReadFile(dir / kept), content);
        }
    }
    // Let go, it is anyone's; a name that reaches nothing gives a turn that holds nothing.
    EXPECT_TRUE(sys::TakeWriteTurn(name, 0, {}).has_value());
    auto none = sys::TakeWriteTurn(dir / "new.cenv", 0, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->Held());
}

TEST(Files, NewFileIsCreatedOnlyWhereNothingIs) {
    TempDir dir;
    const std::string content = "A=secret\n";
    const std::string name = dir / "plain.env";
    ASSERT_TRUE(sys::WriteNewFile(name, kNewPrefix, utils::AsBytes(content)).has_value());
    EXPECT_EQ(testing_support::ReadFile(name), content);

    // An existing name is left as it was, a file or a folder.
    auto again = sys::WriteNewFile(name, kNewPrefix, utils::AsBytes(std::string_view("other")));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "open " + name + ": " + SystemTextFor(Fault::FileExists));
    EXPECT_EQ(testing_support::ReadFile(name), content);
    // WriteNewFile reports a folder as an existing file, unlike WriteWholeFile, which says "is a
    // directory": for a new file it matters only that the name is taken.
    auto folder = sys::WriteNewFile(dir.path().string(), kNewPrefix, utils::AsBytes(content));
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message, "open " + dir.path().string() + ": " + SystemTextFor(Fault::FileExists));

    auto noDir = sys::WriteNewFile(dir / "no/such.env", kNewPrefix, utils::AsBytes(content));
    ASSERT_FALSE(noDir.has_value());
    EXPECT_EQ(noDir.error().message, "open " + (dir / "no/such.env") + ": " + SystemTextFor(Fault::PathNotFound));

    // Nothing else is left in the folder: no temporary file.
    std::size_t entries = 0;
    // The count comes after the refused calls as well as the successful one, so it covers what
    // each of them might have left. The one entry is plain.env.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(Files, FailedNewFileLeavesNothingBehind) {
    TempDir dir;
    const std::string content(100000, 'x');
    for (bool closeFails : {false, true}) {
        sys::FaultPlan plan;
        // The first round fails only the close, the second only the write. That second plan takes
        // 1000 bytes at a time while more than 1000 are offered: a writer that offers all the rest
        // each time gets 99 calls through, 99,000 bytes, and fails on the last 1000.
        if (closeFails)
            plan.closeFails = [] { return true; };
        else
            plan.write = [](std::size_t n) -> long long { return n > 1000 ? 1000 : -1; };
        // The plan is a local that a global pointer refers to. The pointer is cleared straight
        // after the call and before the first ASSERT, because a failing ASSERT returns from the
        // test and would leave it pointing at a dead object.
        sys::faultPlan = &plan;
        auto r = sys::WriteNewFile(dir / "plain.env", kNewPrefix, utils::AsBytes(content));
        sys::faultPlan = nullptr;
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, std::string(closeFails ? "close " : "write ") + (dir / "plain.env") + ": " +
                                         SystemTextFor(closeFails ? Fault::Io : Fault::DiskFull));
        // The folder was empty at the start, so this rules out both a partly written plain.env and
        // a leftover under some other name. The second round also relies on it, since a plain.env
        // left by the first would make the open fail.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << closeFails;
    }
}

// A name without a slash lies in ".", and a run of slashes counts as one, so "x/y//a.env" gives
// "x/y". For a file directly under the root the slash is kept, as an empty folder name would mean
// something else.
TEST(Files, FolderOfAName) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a.env", "."}, {"d/a.env", "d"}, {"/a.env", "/"}, {"//a.env", "/"}, {"x/y//a.env", "x/y"}, {"d/", "d"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(sys::PosixFolderOf(in), want) << in;
}

TEST(Files, OwnerOnlySecurityDescriptor) {
    const std::u16string sid = u"S-1-5-21-1-2-3-1001";
    const std::u16string sddl = sys::OwnerOnlySecurityDescriptor(sid);
    // In this notation O: names the owner, D:P starts a DACL that takes no entries from the parent
    // folder, and (A;;FA;;;sid) allows full file access to that one user. FA is the 0x1f01ff seen
    // in the summary below.
    EXPECT_EQ(sddl, u"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;S-1-5-21-1-2-3-1001)");
    // On Windows, what the system makes of it: owned by the user, a protected DACL with
    // one entry, full access for that user alone.
    if (kWindows) {
        EXPECT_EQ(SecurityDescriptorSummary(sddl),
                  "owner S-1-5-21-1-2-3-1001; dacl protected; allow 0x1f01ff S-1-5-21-1-2-3-1001");
    }
}

// Backslashes are special only in front of a quote: each pair becomes one, and an odd one left
// over makes the quote literal. Three and a quote thus give one backslash and a quote, while two
// and a quote give one backslash and open a quoted part. Elsewhere, as in a\b\\c, they stay as
// they are.
TEST(WindowsCommandLine, SplitsByTheRulesOfWindowsPrograms) {
    // A doubled quote inside a quoted part gives one literal quote and also ends that part. That
    // is why "a""b c" splits at the blank into a"b and c. A pair of quotes alone makes an empty
    // argument, and an unclosed quote runs to the end of the line.
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"  lead   trail  ", {"lead", "trail"}},
        {R"("a b" c)", {"a b", "c"}},
        {R"("")", {""}},
        {R"(x "" y)", {"x", "", "y"}},
        {R"("a""b")", {"a\"b"}},
        {R"("a""b c")", {"a\"b", "c"}},
        {R"(a"b"c)", {"abc"}},
        {R"(a\\\"b)", {R"(a\"b)"}},
        {R"(a\\"b c")", {R"(a\b c)"}},
        {R"(a\b\\c)", {R"(a\b\\c)"}},
        {R"(trail\ x\\)", {R"(trail\)", R"(x\\)"}},
        {R"("trail\\" x)", {R"(trail\)", "x"}},
        {R"(\")", {"\""}},
        {R"("unterminated  x)", {"unterminated  x"}},
        {"\"tab\there\"\tnext", {"tab\there", "next"}},
        {"-i \"donn\u00e9es \u00e9.env\"", {"-i", "donn\u00e9es \u00e9.env"}},
    };
    for (const auto& [line, want] : cases)
        EXPECT_EQ(sys::SplitWindowsCommandLine(line), std::span<const std::string>(want)) << line;
}

// The hard cases are arguments that are empty, hold blanks or quotes, or end in backslashes. A
// trailing backslash in a quoted argument has to be doubled, or it would turn the closing quote
// into a literal one and join the argument to the next.
TEST(WindowsCommandLine, QuotingIsUndoneByTheSplit) {
    const std::vector<std::vector<std::string>> cases = {
        {"prog", "plain"},
        {"C:\\Program Files\\x.exe", "two words", "tab\there", "line\nfeed", "v\vtab"},
        {"prog", "", "empty before and after", ""},
        {"prog", "\"quoted\"", "a\"b", "\"", "\"\""},
        {"prog", "back\\slash", "trailing\\", "trailing two\\\\", "before\\\"quote", "\\\\\"", "a\\\\b c"},
        {"prog", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "%PATH%", "a&b|c<d>e^f"},
    };
    for (const auto& args : cases) {
        const std::string line = sys::QuoteCommandLine(args);
        const utils::SecretStrings split = sys::SplitWindowsCommandLine(line);
        EXPECT_EQ(std::vector<std::string>(split.begin(), split.end()), args) << line;
    }
    // The round trip alone would also pass if every argument were quoted. This pins the exact
    // line: a plain word stays bare, and quotes go round the one with a blank and the empty one,
    // which would otherwise vanish.
    EXPECT_EQ(sys::QuoteCommandLine(std::vector<std::string>{"a", "b c", ""}), "a \"b c\" \"\"");
}

TEST(WindowsPrograms, BatchFilesAndWhereAProgramIsLookedFor) {
    // Case does not count, and trailing dots and blanks are ignored because Windows drops them
    // when it opens a file: "run.cmd  . " runs run.cmd. Only the last part of the path is looked
    // at, and it needs a name before the extension, so "x.bat\run" and ".bat" are not batch files.
    const std::pair<std::string_view, bool> batch[] = {
        {"run.bat", true},      {"RUN.BAT", true},  {"run.bat.", true},   {"run.cmd  . ", true},
        {"C:\\x\\a.Cmd", true}, {"run.exe", false}, {"run", false},       {"bat", false},
        {"x.bat\\run", false},  {".bat", false},    {"run.batch", false},
    };
    for (auto [name, want] : batch) EXPECT_EQ(sys::IsWindowsBatchName(name), want) << name;

    // A bare name is looked for in each folder of the path, .com before .exe when it has no
    // extension. Empty entries are skipped, quotes around an entry are removed and a closing
    // backslash is not doubled. With no usable entry the list is empty: the current folder is not
    // added.
    const struct {
        std::string_view name, path;
        std::vector<std::string> want;
    } cases[] = {
        {"node",
         "C:\\a;;\"C:\\b c\";D:\\d\\",
         {"C:\\a\\node.com", "C:\\a\\node.exe", "C:\\b c\\node.com", "C:\\b c\\node.exe", "D:\\d\\node.com",
          "D:\\d\\node.exe"}},
        {"tool.exe", "C:\\a", {"C:\\a\\tool.exe"}},
        {"tool.exe", "", {}},
        {"tool", ";", {}},
        {".\\tool.exe", "C:\\a", {".\\tool.exe"}},
        {"C:tool", "C:\\a", {"C:tool", "C:tool.com", "C:tool.exe"}},
        {"bin/tool", "C:\\a", {"bin/tool", "bin/tool.com", "bin/tool.exe"}},
    };
    // A name with a separator or a drive ignores the path altogether. It is tried first as written
    // and then, if it has no extension, with .com and .exe, so "C:tool" gives three candidates and
    // ".\tool.exe" one.
    for (const auto& c : cases) EXPECT_EQ(sys::WindowsProgramCandidates(c.name, c.path), c.want) << c.name;
}

TEST(WindowsPrograms, EnvironmentBlockIsSortedWithoutCase) {
    const std::vector<const char*> entries = {
        "b=2", "Path=C:\\x", "=C:=C:\\dir", "A=1", "PATH=dup", "a_b=3", "caf\xC3\xA9=\xE6\x97\xA5"};
    using namespace std::string_literals;
    // Each entry ends in a null and one more null closes the block. Without case the order is A,
    // a_b, b, café, Path, with the "=C:" entry ahead of the letters. Path and PATH are the same
    // name, and the first one given is kept. The s suffix is needed, as the text would otherwise
    // stop at its first null.
    const std::u16string want = u"=C:=C:\\dir\0A=1\0a_b=3\0b=2\0caf\u00e9=\u65e5\0Path=C:\\x\0\0"s;
    EXPECT_EQ(sys::WindowsEnvironmentBlock(entries), want);
    // An empty block still has two nulls, one for the end of a list without entries and one for
    // the end of the block.
    EXPECT_EQ(sys::WindowsEnvironmentBlock({}), std::u16string(2, u'\0'));
}

// An environment too large for a program names the variable that is over the limit for
// one, or the size of the whole with the arguments.
TEST(Programs, AnEnvironmentTooLargeSaysWhatIsTooLarge) {
    const std::string big = "BIG=" + std::string(199'995, 'x');
    const std::string word(10, 'w');
    const std::vector<std::string> args = {"sh", "-c", word};
    const std::vector<const char*> fits = {"A=1", "B=22"};
    EXPECT_EQ(sys::EnvironmentTooLarge(args, fits, 131'072, 2'097'152), "");
    // sh -c and the word: 3 + 3 + 11; the entries 4 + 5, each with its NUL.
    EXPECT_EQ(sys::EnvironmentTooLarge(args, fits, 131'072, 26), "");
    EXPECT_EQ(sys::EnvironmentTooLarge(args, fits, 131'072, 25),
              "its environment is too large (26 bytes with the arguments; this system takes at most 25)");
    const std::vector<const char*> withBig = {"A=1", big.c_str()};
    EXPECT_EQ(sys::EnvironmentTooLarge(args, withBig, 131'072, 2'097'152),
              "its environment is too large (BIG holds 200,000 bytes; this system takes at most 131,072 for one "
              "variable)");
    EXPECT_EQ(sys::EnvironmentTooLarge(args, withBig, 200'000, 2'097'152), "");
    // Windows counts one variable in UTF-16 characters, without the NUL.
    const std::string wide = "W=" + std::string(32'764, 'x') + "\xE6\x97\xA5";
    const std::vector<const char*> windows = {wide.c_str()};
    EXPECT_EQ(sys::EnvironmentTooLarge({}, windows, 32'767, SIZE_MAX, true), "");
    const std::string over = wide + "x";
    const std::vector<const char*> windowsOver = {over.c_str()};
    EXPECT_EQ(sys::EnvironmentTooLarge({}, windowsOver, 32'767, SIZE_MAX, true),
              "its environment is too large (W holds 32,768 characters; this system takes at most 32,767 for one "
              "variable)");
    EXPECT_EQ(sys::WithThousands(0), "0");
    EXPECT_EQ(sys::WithThousands(999), "999");
    EXPECT_EQ(sys::WithThousands(1000), "1,000");
    EXPECT_EQ(sys::WithThousands(1234567), "1,234,567");
}

TEST(WindowsCommandLine, QuotingRoundTrips) {
    // The quoting in this test comes from QuoteWindowsCommandLine, not from the
    // sys::QuoteCommandLine of the round trip above. The arguments hold an empty one, a lone tab,
    // a closing backslash and two backslashes before a quote.
    const std::vector<std::string> args = {"prog", "", "a b", "q\"uote", R"(back\)", R"(x\\"y)", "\t", "plain"};
    EXPECT_EQ(sys::SplitWindowsCommandLine(QuoteWindowsCommandLine(args)), std::span<const std::string>(args));
}

TEST(WindowsCommandLine, Utf16Conversion) {
    const std::u16string text = u"caf\u00e9 \U0001F600";
    EXPECT_EQ(sys::Utf16ToUtf8(text), "caf\u00e9 \U0001F600");
    EXPECT_EQ(sys::Utf8ToUtf16("caf\u00e9 \U0001F600"), text);
    // A first half of a surrogate pair followed by an ordinary letter, and a second half with
    // nothing before it. Each becomes one U+FFFD and the letters around them survive. The closing
    // 0 ends the text.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    EXPECT_EQ(sys::Utf16ToUtf8(lone), "a\ufffdb\ufffd");
    // The byte 0xff cannot occur anywhere in UTF-8, so it gives a replacement character instead of
    // an error or a shorter text.
    EXPECT_EQ(sys::Utf8ToUtf16("\xff"), u"\ufffd");
}

TEST(WindowsConsole, PiecesNeverSplitACharacter) {
    // a, é (2 bytes), 日 (3 bytes), 😀 (4 bytes, two UTF-16 units)
    const std::string text = "a\u00e9\u65e5\U0001F600b";
    // The limit is counted in UTF-16 units and starts at 2, the least that can hold the emoji,
    // which is never split. The whole text is 6 units, so the range runs from several small pieces
    // to a limit larger than the text.
    for (std::size_t max = 2; max <= 8; ++max) {
        auto pieces = sys::ConsolePieces(text, max);
        std::u16string joined;
        for (const auto& p : pieces) {
            EXPECT_LE(p.size(), max);
            EXPECT_FALSE(p.empty());
            // A piece never ends between the two halves of a surrogate pair.
            EXPECT_FALSE(p.back() >= 0xD800 && p.back() <= 0xDBFF) << max;
            joined += p;
        }
        EXPECT_EQ(joined, u"a\u00e9\u65e5\U0001F600b") << max;
    }
    // 日 cut between pieces: 3 units allowed, "ab" then the 3-byte sequence fits, 😀 does not.
    EXPECT_EQ(sys::ConsolePieces("ab\u65e5\U0001F600", 3), (std::vector<std::u16string>{u"ab\u65e5", u"\U0001F600"}));
}

TEST(WindowsConsole, InvalidBytesShowAsReplacementCharacters) {
    // Each byte that belongs to no valid sequence gives its own U+FFFD: the two bytes of a cut-off
    // character give two, the encoded surrogate three. The first literal is written in two parts
    // because the "b" would otherwise be read as a further hex digit of \xff.
    const std::pair<std::string_view, std::u16string_view> cases[] = {
        {"a\xff"
         "b",
         u"a\ufffdb"},
        {"\xe6\x97", u"\ufffd\ufffd"},            // a sequence cut short at the end
        {"\xe6\x97z", u"\ufffd\ufffdz"},          // and in the middle
        {"\xc0\xaf", u"\ufffd\ufffd"},            // an overlong form
        {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},  // an encoded surrogate
        {"line\n", u"line\n"},
        {"", u""},
    };
    for (auto [in, want] : cases) {
        // The pieces are joined before the comparison, so the test fixes what is shown and not
        // where the text is divided. The empty input must add nothing.
        std::u16string joined;
        for (const auto& p : sys::ConsolePieces(in, 4096)) joined += p;
        EXPECT_EQ(joined, want) << in;
    }
}

TEST(WindowsOpenName, LongPathsGoThroughThePrefixedFullPath) {
    // The lengths add up as 3 for the drive and its backslash, 240 for the folder, 1 for the
    // separator and 3 or 4 for the name: 247 and 248. The two sizes are asserted first, since the
    // rows below mean nothing if they are off by one.
    const std::u16string dir(240, u'd');  // C:\ + 240 + \ + name: lengths around the limit
    const std::u16string at247 = u"C:\\" + dir + u"\\abc";
    const std::u16string at248 = u"C:\\" + dir + u"\\abcd";
    ASSERT_EQ(at247.size(), 247u);
    ASSERT_EQ(at248.size(), 248u);
    const std::u16string longDir(300, u'x');
    const struct {
        std::u16string name, full, want;
    } cases[] = {
        {u"prod.env", u"C:\\work\\prod.env", u"prod.env"},
        {u"C:\\cfg\\app.env", u"C:\\cfg\\app.env", u"C:\\cfg\\app.env"},
        {u"C:/cfg/app.env", u"C:\\cfg\\app.env", u"C:/cfg/app.env"},
        {u".\\a\\..\\b.env", u"C:\\work\\b.env", u".\\a\\..\\b.env"},
        {u"C:foo", u"C:\\work\\foo", u"C:foo"},
        {u"NUL", u"\\\\.\\NUL", u"NUL"},
        {u"COM1", u"\\\\.\\COM1", u"COM1"},
        {u"\\\\server\\share\\a.env", u"\\\\server\\share\\a.env", u"\\\\server\\share\\a.env"},
        {u"x\\abc", at247, u"x\\abc"},
        {u"x\\abcd", at248, u"\\\\?\\" + at248},
        {u"C:/" + dir + u"/abcd", u"C:\\" + dir + u"\\abcd", u"\\\\?\\" + at248},
        // The full path of a relative name with . and .. is what the prefixed form names.
        {u".\\" + longDir + u"\\..\\" + longDir + u"\\f.env", u"C:\\work\\" + longDir + u"\\f.env",
         u"\\\\?\\C:\\work\\" + longDir + u"\\f.env"},
        {u"C:" + longDir, u"C:\\work\\" + longDir, u"\\\\?\\C:\\work\\" + longDir},
        {u"\\\\server\\share\\" + longDir, u"\\\\server\\share\\" + longDir, u"\\\\?\\UNC\\server\\share\\" + longDir},
        {u"//server/share/" + longDir, u"\\\\server\\share\\" + longDir, u"\\\\?\\UNC\\server\\share\\" + longDir},
        // Names that already are device or long-path names are used as given.
        {u"\\\\?\\C:\\" + longDir, u"\\\\?\\C:\\" + longDir, u"\\\\?\\C:\\" + longDir},
        {u"\\\\.\\pipe\\" + longDir, u"\\\\.\\pipe\\" + longDir, u"\\\\.\\pipe\\" + longDir},
        {u"//./pipe/" + longDir, u"\\\\.\\pipe\\" + longDir, u"\\\\.\\pipe\\" + longDir},
        // No full path (the system could not make one): the name as given.
        {u"x", u"", u"x"},
    };
    // The name is converted to UTF-8 for the message because a char stream cannot print UTF-16
    // text.
    for (const auto& c : cases) EXPECT_TRUE(sys::WindowsOpenName(c.name, c.full) == c.want) << sys::Utf16ToUtf8(c.name);
}

namespace {

// Installs a fault plan for the scope.
struct ScopedFaults {
    // The global points at the member, so the plan lives exactly as long as the guard. The tests
    // pass a copy: a hook set on their own plan afterwards has no effect, but hooks that capture
    // locals by reference still see and change those locals.
    explicit ScopedFaults(sys::FaultPlan plan) : plan_(std::move(plan)) { sys::faultPlan = &plan_; }
    // This also runs when a failing ASSERT leaves the test early, so no plan reaches the next
    // test. It sets null instead of the earlier pointer, so two guards must not be nested.
    ~ScopedFaults() { sys::faultPlan = nullptr; }
    sys::FaultPlan plan_;
};

}  // namespace

// A new file under a turn never replaces one that another writer made meanwhile (between
// the writer's look at the name and its rename); without a turn the last write wins.
TEST(FileFaults, ANewFileUnderATurnNeverReplacesOne) {
    for (bool underTurn : {true, false}) {
        TempDir dir;
        const std::string name = dir / "new.cenv";
        auto turn = sys::TakeWriteTurn(name, 0, {});
        ASSERT_TRUE(turn.has_value());
        bool made = false;
        sys::FaultPlan plan;
        plan.write = [&](std::size_t n) -> long long {
            if (!std::exchange(made, true)) testing_support::WriteFile(name, "theirs");
            return static_cast<long long>(n);
        };
        ScopedFaults faults(plan);
        auto r = sys::WriteWholeFile(name, kPrefix, utils::AsBytes(std::string_view("ours")), nullptr,
                                     sys::Durability::Plain, underTurn ? &*turn : nullptr);
        EXPECT_EQ(r.has_value(), !underTurn);
        EXPECT_EQ(testing_support::ReadFile(name), underTurn ? "theirs" : "ours");
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
        EXPECT_EQ(entries, 1u);
    }
}

TEST(FileFaults, ShortWritesGoOnWithTheRest) {
    TempDir dir;
    std::string content(100000, 'c');
    // The letters repeat every 26 bytes while the writes advance by 7, so going on from a wrong
    // offset after a short write would change the content that is read back.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    int calls = 0;
    sys::FaultPlan plan;
    // Each call takes at most 7 bytes and the comma counts it. At that pace 100000 bytes need
    // 14286 calls, and the integer division in the last check gives 14285 as the lower bound.
    plan.write = [&](std::size_t n) -> long long { return ++calls, std::min<std::size_t>(n, 7); };
    ScopedFaults faults(plan);
    ASSERT_TRUE(sys::WriteWholeFile(dir / "f", kPrefix, utils::AsBytes(content)).has_value());
    EXPECT_EQ(ReadFile(dir / "f"), content);
    EXPECT_GE(calls, 100000 / 7);
}

TEST(FileFaults, WriteFailureHalfWayLeavesTheOldFileWhole) {
    TempDir dir;
    std::string name = dir / "f";
    WriteFile(name, std::string(500, 'o'));
    std::size_t written = 0;
    bool closeAsked = false;
    sys::FaultPlan plan;
    // The disk is full after 100 bytes: the first call takes 100 of the 1000 offered and the next
    // one returns -1. The running total keeps the limit exact even if the content arrives in
    // smaller parts.
    plan.write = [&](std::size_t n) -> long long {
        if (written >= 100) return -1;
        std::size_t take = std::min<std::size_t>(n, 100 - written);
        written += take;
        return static_cast<long long>(take);
    };
    // The assignment is also the return value, so the hook records that the close was asked for
    // and makes it fail as well. Two errors then compete, and the message must carry the first.
    plan.closeFails = [&] { return closeAsked = true; };
    ScopedFaults faults(plan);
    auto r = sys::WriteWholeFile(name, kPrefix, utils::AsBytes(std::string(1000, 'n')));
    ASSERT_FALSE(r.has_value());
    // The write error, not the close error that followed it.
    EXPECT_EQ(r.error().message, "write " + name + ": " + SystemTextFor(Fault::DiskFull));
    EXPECT_TRUE(closeAsked) << "the file is closed after a failed write";
    // The old file is intact because the new content goes to a temporary file beside it, which
    // takes the name only once it is complete. The count of 1 that follows shows the temporary
    // file was removed too.
    EXPECT_EQ(ReadFile(name), std::string(500, 'o'));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "a temporary file is left";
}

// There is no old file here, so the empty folder at the end means that neither the output nor the
// temporary file remains.
TEST(FileFaults, CloseFailureAfterACompleteWrite) {
    TempDir dir;
    std::string name = dir / "f";
    sys::FaultPlan plan;
    plan.closeFails = [] { return true; };
    ScopedFaults faults(plan);
    auto r = sys::WriteWholeFile(name, kPrefix, utils::AsBytes(std::string_view("all of it")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "close " + name + ": " + SystemTextFor(Fault::Io));
    // The closed file might not hold everything: it never takes the output's place.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FileFaults, StreamWriteFailureIsReturned) {
    sys::FaultPlan plan;
    // The same write hook serves streams and files. It answers in place of the system, so the text
    // does not reach stderr, and the message uses the stream's name where a file's name would
    // stand.
    plan.write = [](std::size_t) -> long long { return -1; };
    ScopedFaults faults(plan);
    auto r = sys::WriteStream(sys::Stream::Err, "never shown\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "write stderr: " + SystemTextFor(Fault::DiskFull));
}

TEST(FileFaults, ALinkTheSystemRefusesIsNotFollowedAroundIt) {
    if (kWindows) GTEST_SKIP() << "skipped: wine makes no symbolic links";
    // The plan refuses every open of a name that is a link, as the system refuses a link
    // planted in a sticky world-writable folder: a writer that reads the link itself and
    // opens what it names would replace the other file.
    TempDir dir;
    const std::string victim = dir / "victim.conf", link = dir / "out.cenv";
    WriteFile(victim, "precious");
    std::filesystem::create_symlink(victim, link);
    sys::FaultPlan plan;
    // The hook returns an error number, and 0 lets the open go ahead. is_symlink looks at the name
    // itself and not at its target, so a writer that resolved the link and opened victim.conf
    // directly would get past the plan and fail the checks on the victim below.
    plan.openOutput = [](const std::string& name) { return std::filesystem::is_symlink(name) ? EACCES : 0; };
    ScopedFaults faults(plan);
    auto r = sys::WriteWholeFile(link, kPrefix, utils::AsBytes(std::string_view("ciphertext")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "open " + link + ": permission denied");
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

namespace {

// The random source of the test build: zeros for the first call, then ones.
int randomCalls = 0;
utils::Result<void> zerosThenOnes(std::span<unsigned char> out) {
    // The count goes up with each call, and the tests set it to 0 first. The zeros of the first
    // call turn into a name of ten a's, the ones of later calls into ten b's.
    std::fill(out.begin(), out.end(), static_cast<unsigned char>(randomCalls++ == 0 ? 0 : 1));
    return {};
}

}  // namespace

TEST(Files, ATakenTemporaryNameIsNeverOpened) {
    // Zeros give the name ".env-encryptor-aaaaaaaaaa.tmp": a file, or another file's
    // second name, is there first and keeps its content.
    for (bool hardLink : {false, true}) {
        // In the round with the hard link, "taken" and "other" are one file under two names.
        // Opening the taken name for writing would therefore destroy content that also belongs to
        // a name the writer never saw.
        TempDir dir;
        const std::string taken = dir / ".env-encryptor-aaaaaaaaaa.tmp";
        WriteFile(dir / "other", "other file");
        if (hardLink)
            std::filesystem::create_hard_link(Utf8Path(dir / "other"), Utf8Path(taken));
        else
            WriteFile(taken, "taken");
        randomCalls = 0;
        // The override is global as well, so it is taken out right after the write and before any
        // check can leave the test.
        utils::randomSourceOverride = zerosThenOnes;
        auto r = sys::WriteWholeFile(dir / "out.cenv", kPrefix, utils::AsBytes(std::string_view("new")));
        utils::randomSourceOverride = nullptr;
        ASSERT_TRUE(r.has_value()) << r.error().message;
        // A count of one would mean that the first name was accepted although it exists. The
        // second call supplies the ten b's, and that name must be gone at the end because the
        // finished file has been moved to out.cenv.
        EXPECT_GE(randomCalls, 2) << "the taken name was not tried first";
        EXPECT_EQ(ReadFile(dir / "out.cenv"), "new");
        EXPECT_EQ(ReadFile(taken), hardLink ? "other file" : "taken");
        EXPECT_EQ(ReadFile(dir / "other"), "other file");
        EXPECT_FALSE(std::filesystem::exists(dir.path() / ".env-encryptor-bbbbbbbbbb.tmp"));
    }
}

TEST(Files, ANewFileNameThatCannotBeMadeWritesNothing) {
    TempDir dir;
    const std::string content = "A=secret\n";
    // Three ways for a name to be impossible: it is empty, it is longer than file systems allow
    // for one part, or its folder does not exist. All of them have to be noticed while opening.
    const std::string names[] = {"", dir / std::string(300, 'n'), dir / "missing/plain.env"};
    for (const std::string& name : names) {
        std::size_t written = 0;
        sys::FaultPlan plan;
        // The hook claims to take everything and adds it up, so a writer that put the content into
        // a temporary file first and found out about the name later would show a total above 0.
        plan.write = [&](std::size_t n) -> long long { return written += n, static_cast<long long>(n); };
        ScopedFaults faults(plan);
        auto r = sys::WriteNewFile(name, kNewPrefix, utils::AsBytes(content));
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_TRUE(r.error().message.starts_with("open " + name + ": ")) << r.error().message;
        EXPECT_EQ(written, 0u) << name << ": the plaintext was written before the name was known to be possible";
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << name;
    }
}

TEST(FileFaults, ReplaceFileFailuresNeverDeleteTheOnlyCopy) {
    if (!kWindows) GTEST_SKIP() << "skipped: ReplaceFileW is the Windows build's";
    constexpr unsigned long kUnableToMove = 1176, kUnableToMove2 = 1177;  // ERROR_UNABLE_TO_MOVE_REPLACEMENT(_2)
    const struct {
        unsigned long code;
        bool moveFails;
    } cases[] = {{kUnableToMove, false}, {kUnableToMove2, false}, {kUnableToMove, true}, {5, false}};
    for (const auto& c : cases) {
        TempDir dir;
        const std::string name = dir / "out.cenv";
        WriteFile(name, "old");
        std::string replacement;
        sys::FaultPlan plan;
        // The hook stands in for the system call: it changes the folder as the real failure would
        // and then returns the code. It also notes the temporary name, which is random and could
        // not be checked otherwise.
        plan.replace = [&](const std::string& replaced, const std::string& temp) -> unsigned long {
            replacement = temp;
            if (c.code == 5) return c.code;  // access denied: both files as they were
            // What the system leaves: the old file gone from its name (_2: under another).
            if (c.code == kUnableToMove2)
                std::filesystem::rename(Utf8Path(replaced), Utf8Path(dir / "old-elsewhere"));
            else
                std::filesystem::remove(Utf8Path(replaced));
            // A folder under the output's name blocks the writer's own attempt to move the
            // temporary file there.
            if (c.moveFails) std::filesystem::create_directory(Utf8Path(replaced));
            return c.code;
        };
        ScopedFaults faults(plan);
        auto r = sys::WriteWholeFile(name, kPrefix, utils::AsBytes(std::string_view("new")));
        // After code 5 the old file still has its name, so the temporary file can be deleted and
        // the write reported as failed.
        if (c.code == 5) {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().message.starts_with("write " + name + ": ")) << r.error().message;
            EXPECT_EQ(ReadFile(name), "old");
            EXPECT_FALSE(std::filesystem::exists(Utf8Path(replacement)));
        } else if (c.moveFails) {
            ASSERT_FALSE(r.has_value());
            // The old file is gone and the move has failed, so the temporary file holds the only
            // copy. It must stay, and the message has to say where it is.
            EXPECT_TRUE(r.error().message.ends_with("(the new content is kept in " + replacement + ")"))
                << r.error().message;
            EXPECT_EQ(ReadFile(replacement), "new");
        } else {
            // The write still succeeds despite the error code: with the name free, the writer
            // moves the temporary file to it, and no temporary name remains.
            ASSERT_TRUE(r.has_value()) << c.code << ": " << r.error().message;
            EXPECT_EQ(ReadFile(name), "new") << c.code;
            EXPECT_FALSE(std::filesystem::exists(Utf8Path(replacement))) << c.code;
        }
    }
}

TEST(Programs, AWindowsChildRunsOnlyOnceItsCopiesHereAreGone) {
    if (!kWindows) GTEST_SKIP() << "skipped: on POSIX the program takes the process's place";
    // The callback that wipes the caller's copies comes before the child runs (and so
    // before it is waited for): the child sees the file the callback makes.
    TempDir dir;
    const std::string flag = dir / "wiped";
    auto setting = [](const char* name) {
        auto v = utils::ReadSetting(name);
        return v ? std::string(utils::AsText(*v)) : std::string();
    };
    const std::string path = "PATH=" + setting("PATH");
    const std::string root = "SystemRoot=" + setting("SystemRoot");
    // The child receives just these two variables. The list holds bare pointers into path and
    // root, so both strings have to live until StartProgram returns.
    std::vector<const char*> env = {path.c_str(), root.c_str()};
    // The exit code tells the order of events: 7 if the flag file is there when cmd.exe looks, 8
    // if the child ran before the callback. StartProgram hands that code back as its result.
    const std::vector<std::string> args = {"cmd.exe", "/c", "if exist " + flag + " (exit 7) else (exit 8)"};
    bool called = false;
    auto r = sys::StartProgram(args[0], args, env, [&] {
        called = true;
        WriteFile(flag, "x");
    });
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(called);
    EXPECT_EQ(*r, 7);
}

TEST(SmallBlocks, TheArenaNeverHandsOutRoomItDoesNotHave) {
    constexpr std::size_t kAlign = sys::BumpArena::kAlign;
    // The arena's buffer inside a larger one, so that the bytes on either side exist.
    alignas(kAlign) unsigned char storage[6 * kAlign] = {};
    // One unit of kAlign lies on each side of the four the arena gets, which makes the addresses
    // just before and just past it valid to form. The last argument of the arena, two units, is
    // the largest block it gives.
    unsigned char* const buffer = storage + kAlign;
    constexpr std::size_t kSize = 4 * kAlign;
    sys::BumpArena arena(buffer, kSize, 2 * kAlign);
    // Rounding up is where a large size could go wrong: max - kAlign + 2 plus kAlign - 1 wraps
    // round to 0 and would look like a tiny request. One byte over the two-unit limit is refused
    // as well.
    const std::size_t max = static_cast<std::size_t>(-1);
    // The largest sizes never come from it, whatever rounding them up would give.
    for (std::size_t n : {max, max - kAlign + 2, 2 * kAlign + 1}) EXPECT_EQ(arena.Allocate(n), nullptr) << n;
    // Filled to the exact end: each block aligned, inside the buffer, after the last.
    std::vector<unsigned char*> blocks;
    // Each of these sizes takes exactly one unit, the zero-size block too, so that every block has
    // an address of its own. Four blocks fill the arena to its last byte.
    for (std::size_t n : {std::size_t{1}, kAlign, std::size_t{0}, kAlign - 1})
        blocks.push_back(static_cast<unsigned char*>(arena.Allocate(n)));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i], buffer + i * kAlign) << i;
        EXPECT_TRUE(arena.Owns(blocks[i]));
    }
    // Exactly full: not even a zero-size block, and from then on nothing at all.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, kAlign, max}) EXPECT_EQ(arena.Allocate(n), nullptr) << n;
    EXPECT_FALSE(arena.Owns(buffer + kSize));
    EXPECT_FALSE(arena.Owns(buffer - 1));
}

TEST(WindowsEditor, ConsoleEventsWhileAPrivateFolderExists) {
    constexpr unsigned long kCtrlC = 0, kCtrlBreak = 1, kClose = 2, kLogoff = 5, kShutdown = 6;
    // While the editor runs, Ctrl+C and Ctrl+Break are meant for it, and cleaning up then would
    // take the file away from under it. Without an editor the same keys end the program, so the
    // folder has to go first.
    for (unsigned long e : {kCtrlC, kCtrlBreak}) {
        EXPECT_EQ(sys::WindowsConsoleEventAction(e, true), sys::ConsoleEventAction::LeaveToEditor) << e;
        EXPECT_EQ(sys::WindowsConsoleEventAction(e, false), sys::ConsoleEventAction::CleanUpAndEnd) << e;
    }
    // Windows ends the process after these three events whether or not an editor is open, so there
    // is no later moment for removing the folder.
    for (unsigned long e : {kClose, kLogoff, kShutdown})
        for (bool editorRuns : {false, true})
            EXPECT_EQ(sys::WindowsConsoleEventAction(e, editorRuns), sys::ConsoleEventAction::CleanUpAndEnd) << e;
}

TEST(WindowsEditor, CleanupNeverFollowsALink) {
    constexpr unsigned long kDirectory = 0x10, kReparse = 0x400, kArchive = 0x20, kReadOnly = 0x1;
    // The link bit outranks the others. With 0x400 and 0x10 both set the entry is a link to a
    // folder, and treating it as a plain folder would empty the folder it points to. It still
    // differs from a link to a file, because Windows removes the two with different calls.
    const std::pair<unsigned long, sys::PrivateEntryAction> cases[] = {
        {kArchive, sys::PrivateEntryAction::WipeAndDelete},
        {kReadOnly, sys::PrivateEntryAction::WipeAndDelete},
        {kDirectory, sys::PrivateEntryAction::EmptyAndRemoveFolder},
        {kReparse, sys::PrivateEntryAction::RemoveLink},
        {kReparse | kArchive, sys::PrivateEntryAction::RemoveLink},
        {kReparse | kDirectory, sys::PrivateEntryAction::RemoveLinkFolder},
    };
    for (auto [attributes, want] : cases) EXPECT_EQ(sys::WindowsPrivateEntryAction(attributes), want) << attributes;
}

TEST(WindowsEditor, BatchEditorLineKeepsEveryWordWhole) {
    const std::vector<std::string> args = {R"(C:\tools\ed.cmd)", "--flag",
                                           R"(C:\x&y\R&D (1)\a^b\.env-editor-1\app.env)"};
    // Every word has its own quotes, inside which cmd.exe takes &, ^ and parentheses literally.
    // The extra pair around the whole line is the one that cmd.exe strips, which leaves the inner
    // quotes in place.
    EXPECT_EQ(sys::CmdBatchLine(args), R"(""C:\tools\ed.cmd" "--flag" "C:\x&y\R&D (1)\a^b\.env-editor-1\app.env"")");
    for (std::string_view ok : {R"(C:\x&y)", "a^b", "R&D", "(x)", "!x!"})
        EXPECT_TRUE(sys::CmdCarriesUnchanged(ok)) << ok;
    // Quotes do not help against these two: cmd.exe expands % even inside them, and a quote within
    // a word would end the quoted part early. An exclamation mark passes, as it has a meaning only
    // with delayed expansion, which is off by default.
    for (std::string_view bad : {R"(C:\p%OS%q)", "%", "a\"b"}) EXPECT_FALSE(sys::CmdCarriesUnchanged(bad)) << bad;
}

TEST(WindowsPrograms, InheritedHandlesAreTheStandardOnesOnce) {
    // The numbers only stand for handles and are never used as such. Null and -1, the invalid
    // handle value, mean that a stream is absent and are left out. The order of the rest is kept.
    auto h = [](std::intptr_t v) { return reinterpret_cast<void*>(v); };
    const void* invalid = h(-1);
    using List = std::vector<void*>;
    EXPECT_EQ(sys::InheritedHandleList(h(4), h(8), h(12)), (List{h(4), h(8), h(12)}));
    EXPECT_EQ(sys::InheritedHandleList(h(4), h(8), h(8)), (List{h(4), h(8)}));  // stdout and stderr one console
    EXPECT_EQ(sys::InheritedHandleList(nullptr, h(8), const_cast<void*>(invalid)), (List{h(8)}));
    EXPECT_TRUE(sys::InheritedHandleList(nullptr, nullptr, nullptr).empty());
}

TEST(WindowsEditor, ConsoleHandlerRemovesThePrivateFolder) {
    if (!testing_support::kWindows) GTEST_SKIP() << "skipped: the console handler is Windows'";
    // wine raises no console events: the handler is called as the system would call it.
    constexpr unsigned long kCtrlBreak = 1, kClose = 2;
    for (unsigned long event : {kCtrlBreak, kClose}) {
        auto folder = sys::MakePrivateFolder(".env-editor-test-");
        ASSERT_TRUE(folder.has_value()) << folder.error().message;
        const std::string copy = sys::InFolder(*folder, "app.env");
        ASSERT_TRUE(sys::WritePrivateFile(copy, utils::AsBytes(std::string_view("SECRET=1\n"))).has_value());
        sys::OnConsoleEvent(event);
        EXPECT_FALSE(std::filesystem::exists(testing_support::Utf8Path(*folder))) << event;
        EXPECT_TRUE(sys::RemovePrivateFolder(*folder).has_value());  // the guard ends; nothing is left
    }
}

// A durable write flushes the new content, then the folder after the rename; a flush that
// fails fails the write, and one before the rename leaves the old file whole.
TEST(FileFaults, DurableWritesFlushAndReportAFailedFlush) {
    const int ioError = testing_support::kWindows ? 1117 : EIO;  // ERROR_IO_DEVICE on Windows
    TempDir dir;
    const std::string name = dir / "f";
    std::vector<std::string> flushed;
    const char* failing = "";
    sys::FaultPlan plan;
    // The hook notes each step in order and then fails the one that "failing" names. It captures
    // that pointer by reference, so the test can choose another step later without installing a
    // new plan.
    plan.flush = [&](const char* what) {
        flushed.push_back(what);
        return std::string_view(what) == failing ? ioError : 0;
    };
    ScopedFaults faults(plan);
    // The default write must not flush at all; only the durability argument asks for it. The list
    // stays empty here and so holds just the steps of the next write.
    ASSERT_TRUE(sys::WriteWholeFile(name, kPrefix, utils::AsBytes(std::string_view("plain"))).has_value());
    EXPECT_TRUE(flushed.empty()) << "a plain write is flushed";
    const auto durable = sys::Durability::Durable;
    ASSERT_TRUE(sys::WriteWholeFile(name, kPrefix, utils::AsBytes(std::string_view("new")), nullptr, durable));
    EXPECT_EQ(ReadFile(name), "new");
    // Windows has no folder to flush: the rename is written through instead.
    const std::vector<std::string> steps =
        testing_support::kWindows ? std::vector<std::string>{"file"} : std::vector<std::string>{"file", "folder"};
    EXPECT_EQ(flushed, steps);
    failing = "file";
    auto r = sys::WriteWholeFile(name, kPrefix, utils::AsBytes(std::string_view("lost")), nullptr, durable);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "fsync " + name + ": " + SystemTextFor(Fault::Io));
    // The file is flushed before the rename, so a failure at that point leaves the text of the
    // previous write under the name.
    EXPECT_EQ(ReadFile(name), "new");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "a temporary file is left";
    // In place (a file with a second name): flushed after it is cut to size.
    std::filesystem::create_hard_link(name, dir.path() / "second");
    flushed.clear();
    failing = "";
    // A rename would leave the second name with the old content, so a file with two names is
    // rewritten in place. Reading through "second" shows that both still mean the same file. No
    // folder entry changes, hence the single flush.
    ASSERT_TRUE(sys::WriteWholeFile(name, kPrefix, utils::AsBytes(std::string_view("in place")), nullptr, durable));
    EXPECT_EQ(ReadFile(dir / "second"), "in place");
    EXPECT_EQ(flushed, std::vector<std::string>{"file"});
    failing = "file";
    // Only the error is checked here, not the content: a write in place has already changed the
    // file by the time its flush fails.
    r = sys::WriteWholeFile(name, kPrefix, utils::AsBytes(std::string_view("x")), nullptr, durable);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "fsync " + name + ": " + SystemTextFor(Fault::Io));
    if (!testing_support::kWindows) {
        // The folder's flush after the rename: the new text is in place, the failure told.
        std::filesystem::remove(dir.path() / "second");
        // With the second name gone the writer goes back to a temporary file and a rename, the
        // only path that flushes the folder.
        failing = "folder";
        r = sys::WriteWholeFile(name, kPrefix, utils::AsBytes(std::string_view("renamed")), nullptr, durable);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "fsync " + name + ": " + SystemTextFor(Fault::Io));
        EXPECT_EQ(ReadFile(name), "renamed");
    }
}

TEST(Tools, ARunGivesWhatItPrintedAndItsStatus) {
    const std::vector<std::string> args = testing_support::kWindows
                                              ? std::vector<std::string>{"cmd.exe", "/c", "echo one& exit /b 3"}
                                              : std::vector<std::string>{"sh", "-c", "echo one; echo two >&2; exit 3"};
    auto run = sys::RunTool(args[0], args, true);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    ASSERT_TRUE(run->has_value());
    EXPECT_EQ((*run)->status, 3);
    EXPECT_EQ((*run)->out, testing_support::kWindows ? "one\r\n" : "one\n");
    auto missing = sys::RunTool("no-such-tool-here", std::vector<std::string>{"no-such-tool-here"}, true);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
}

TEST(Tools, ProgramsOffPathAreNamedByTheirAbsolutePath) {
    // (The test program is on no PATH.)
    const std::string named = sys::ProgramInCommands("env-decryptor");
    ASSERT_TRUE(named.starts_with('"') && named.ends_with('"')) << named;
    EXPECT_TRUE(named.ends_with(testing_support::kWindows ? "/env-decryptor.exe\"" : "/env-decryptor\"")) << named;
    EXPECT_EQ(named.find('\\'), std::string::npos) << named;
    EXPECT_TRUE(named[1] == '/' || named[2] == ':') << named;
}
