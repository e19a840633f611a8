// UTF-8 decoding, White_Space trimming and the quoting of flag values.
#include "common/text/text.hpp"

#include <gtest/gtest.h>

using namespace text;
using namespace std::string_view_literals;

TEST(Text, TrimRemovesUnicodeWhiteSpaceFromBothEndsOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"  A=1  ", "A=1"},
        {"\t\n\v\f\r A = 1 \r\n", "A = 1"},
        {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not White_Space
        {"\ufeffx", "\ufeffx"},              // neither is the byte-order mark
        {"   ", ""},
        {"\xff x \xff", "\xff x \xff"},  // an invalid byte stops the trim on its side
        {" \xc2 x", "\xc2 x"},
        {"x\xe3\x80", "x\xe3\x80"},  // a truncated U+3000
    };
    for (auto [in, want] : cases) EXPECT_EQ(TrimWhiteSpace(in), want) << in;
}

TEST(Text, DecodeRejectsWhatIsNotUtf8) {
    // In order: a lone continuation byte, overlong forms of '/', U+007F and '/', the surrogate
    // U+D800, U+110000 just past the last code point, a lead byte UTF-8 never uses, and two
    // sequences cut short.
    const std::string_view invalid[] = {"\x80",         "\xc0\xaf",         "\xc1\xbf",         "\xe0\x80\xaf",
                                        "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xe2\x82",
                                        "\xf0\x9f\x98"};
    for (auto s : invalid) {
        Rune r = DecodeRune(s);
        EXPECT_FALSE(r.valid) << Quote(s);
        // A width of 1, even where three bytes look like one bad sequence, lets a loop that
        // advances by width resume at the next byte and never stall.
        EXPECT_EQ(r.width, 1u);
    }
    EXPECT_EQ(DecodeRune("\xf0\x9f\x98\x80").value, 0x1F600u);
    EXPECT_EQ(DecodeLastRune("a\xe2\x82\xac").value, 0x20ACu);
    EXPECT_FALSE(DecodeLastRune("a\xe2\x82").valid);
    // Seven bytes count as four: a, the two-byte U+00E9, the stray \xff as one, and the three-byte
    // U+20AC.
    EXPECT_EQ(CharCount("a\xc3\xa9\xff\xe2\x82\xac"), 4u);
}

TEST(Text, QuoteEscapesLikeAGoStyleQuotedString) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", R"("")"},
        {"yes", R"("yes")"},
        {"a b", R"("a b")"},
        {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string_view("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
        {"\xff\xfe", R"("\xff\xfe")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
        {"caf\u00e9 \u65e5\u672c \U0001F600 \u20ac", "\"caf\u00e9 \u65e5\u672c \U0001F600 \u20ac\""},
        {"\u00a0\u00ad\u200b\u2028\ufeff", R"("\u00a0\u00ad\u200b\u2028\ufeff")"},
        {"\u0085", R"("\u0085")"},
        {"\U000E0001\U0010FFFF\U000F0000", R"("\U000e0001\U0010ffff\U000f0000")"},
        {"\u0378", R"("\u0378")"},  // unassigned
        {"\ufffd", "\"\ufffd\""},   // a real replacement character is printable
    };
    for (auto [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(Text, PrintableTableCoversTheCategories) {
    // The ASCII space passes although U+3000, also a space separator, fails below.
    EXPECT_TRUE(IsPrint(' '));
    EXPECT_FALSE(IsPrint(0x7F));
    EXPECT_TRUE(IsPrint(0xA1));
    EXPECT_FALSE(IsPrint(0xAD));   // Cf
    EXPECT_TRUE(IsPrint(0x0301));  // Mn
    EXPECT_TRUE(IsPrint(0x4E00));  // inside a ranged block of the database
    EXPECT_TRUE(IsPrint(0x9FFF));
    EXPECT_FALSE(IsPrint(0xE000));  // Co
    EXPECT_FALSE(IsPrint(0x3000));  // Zs
    EXPECT_TRUE(IsPrint(0x1F600));  // So
    EXPECT_FALSE(IsPrint(0x10FFFF));
}

TEST(Text, TerminalSafeIsUtf8WithoutControlCharacters) {
    // Tab, line feed and carriage return are the control characters let through. The CSI literal
    // is split because a hex escape takes in every hex digit after it, so the 2 would join \x9B.
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"A=1\r\nB=\tcaf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\n", true},
        {"\xC2\xA0\xC2\xA1", true},  // U+00A0 follows the C1 range
        {std::string_view("A\0B", 3), false},
        {"\x1b[2J", false},
        {"\x07", false},
        {"\x7f", false},
        {"\xC2\x9B"
         "2J",
         false},  // CSI, the one-character escape
        {"\xC2\x80", false},
        {"\xC2\x9F", false},
        {"\xff", false},
        {"\xC3", false},          // cut short
        {"\xED\xA0\x80", false},  // a surrogate
        {"\xC0\xAF", false},      // overlong
    };
    for (auto [s, want] : cases) EXPECT_EQ(IsTerminalSafe(s), want) << Quote(s);
}

TEST(Text, FirstNotPrintableIsFoundWhereverItStands) {
    // At every place in and around the blocks that are checked at once.
    for (std::size_t at = 0; at < 50; ++at) {
        // The sv suffix keeps the length, so "\x00" stays one byte instead of becoming empty.
        for (std::string_view bad : {"\x1b"sv, "\x7f"sv, "\xff"sv, "\xC2\x9B"sv, "\x00"sv, "\xE6\x97"sv}) {
            std::string s(50, 'a');
            // At 49 a two-byte sequence replaces one 'a' and the string grows to 51 bytes, so the
            // sequence is still whole.
            s.replace(at, std::min(bad.size(), s.size() - at), bad);
            EXPECT_EQ(FirstNotPrintable(s), at) << at << " " << Quote(bad);
        }
        // '~' and ' ' sit right beside the rejected ranges, at 0x7E and 0x20.
        for (char fine : {'\t', '\n', '\r', '~', ' '}) {
            std::string s(50, 'a');
            s[at] = fine;
            // The size of the string is the result when nothing is found.
            EXPECT_EQ(FirstNotPrintable(s), s.size()) << at;
        }
    }
    // U+1F600 fills bytes 13 to 16 and so straddles offset 16.
    const std::string_view text = "caf\u00e9 \u65e5\u672c \U0001F600 and more text past sixteen";
    EXPECT_EQ(FirstNotPrintable(text), text.size());
}
