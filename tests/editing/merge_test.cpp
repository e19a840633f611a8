// The merge by variable as a table of base, ours, theirs and what they merge to.
#include "merge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using editing::MergeTexts;

namespace {

// One shape for both the expected and the actual outcome of a merge. The tables fill it by
// position, so the text has to stay the first field.
struct Want {
    std::string text;
    // What was left in conflict: a variable's name, or a phrase such as "comment lines before A"
    // for comments.
    std::vector<std::string> conflicts;
};

// Flattens the result of MergeTexts so that a table row can compare it. A failure becomes text
// starting with "error: " and has no conflicts, so it shows up as a text mismatch. markers is the
// length of each marker run, such as the seven characters of "<<<<<<<".
Want merge(std::string_view base, std::string_view ours, std::string_view theirs, std::size_t markers = 7) {
    auto r = MergeTexts(base, ours, theirs, markers);
    if (!r) return {"error: " + r.error().message, {}};
    return {std::string(utils::AsText(r->text)), r->conflicts};
}

}  // namespace

TEST(Merge, TakesEachSidesChangeByVariable) {
    // Every row of the table merges against this text. Most rows spell the whole file out, so a
    // change here has to be repeated in them.
    const std::string base = "# db\nDB_HOST=db\nDB_PORT=5432\n\n# api\nAPI_URL=https://x\nAPI_TOKEN=abc\n";
    // A change made on one side only is taken. In the first row ours moves DB_PORT from 5432 to
    // 6543 and theirs moves API_TOKEN from abc to xyz, so the result has both.
    const struct {
        std::string_view what;
        // Owned strings, because some rows are built with base + "..." and a view of such a
        // temporary would dangle.
        std::string ours, theirs;
        std::string want;
    } cases[] = {
        {"different names, anywhere", "# db\nDB_HOST=db\nDB_PORT=6543\n\n# api\nAPI_URL=https://x\nAPI_TOKEN=abc\n",
         "# db\nDB_HOST=db\nDB_PORT=5432\n\n# api\nAPI_URL=https://x\nAPI_TOKEN=xyz\n",
         "# db\nDB_HOST=db\nDB_PORT=6543\n\n# api\nAPI_URL=https://x\nAPI_TOKEN=xyz\n"},
        {"both append new names: ours first, then theirs", base + "OURS_NEW=1\n", base + "# theirs\nTHEIRS_NEW=2\n",
         base + "OURS_NEW=1\n# theirs\nTHEIRS_NEW=2\n"},
        {"a name added in the middle stays after the variable it follows",
         "# db\nDB_HOST=db\nDB_PORT=5432\n\n# api\nAPI_URL=https://x\nAPI_TOKEN=abc\nLAST=1\n",
         "# db\nDB_HOST=db\nDB_USER=app\nDB_PORT=5432\n\n# api\nAPI_URL=https://x\nAPI_TOKEN=abc\n",
         "# db\nDB_HOST=db\nDB_USER=app\nDB_PORT=5432\n\n# api\nAPI_URL=https://x\nAPI_TOKEN=abc\nLAST=1\n"},
        {"a removal on one side, a change of another name on the other",
         "# db\nDB_HOST=db\n\n# api\nAPI_URL=https://x\nAPI_TOKEN=abc\n",
         "# db\nDB_HOST=db\nDB_PORT=5432\n\n# api\nAPI_URL=https://y\nAPI_TOKEN=abc\n",
         "# db\nDB_HOST=db\n\n# api\nAPI_URL=https://y\nAPI_TOKEN=abc\n"},
        {"theirs removes a variable with its comment", base, "# db\nDB_HOST=db\nDB_PORT=5432\nAPI_TOKEN=abc\n",
         "# db\nDB_HOST=db\nDB_PORT=5432\nAPI_TOKEN=abc\n"},
        {"theirs removes a comment", base, "DB_HOST=db\nDB_PORT=5432\n\n# api\nAPI_URL=https://x\nAPI_TOKEN=abc\n",
         "DB_HOST=db\nDB_PORT=5432\n\n# api\nAPI_URL=https://x\nAPI_TOKEN=abc\n"},
        {"re-quoting is no change: theirs' value wins",
         "# db\nDB_HOST='db'\nDB_PORT=5432\n\n# api\nAPI_URL=https://x\nAPI_TOKEN=abc\n",
         "# db\nDB_HOST=other\nDB_PORT=5432\n\n# api\nAPI_URL=https://x\nAPI_TOKEN=abc\n",
         "# db\nDB_HOST=other\nDB_PORT=5432\n\n# api\nAPI_URL=https://x\nAPI_TOKEN=abc\n"},
        {"the same change on both sides, taken once", base + "NEW=1\n", base + "export NEW='1'\n", base + "NEW=1\n"},
        {"comments changed on each side in different places",
         "# database\nDB_HOST=db\nDB_PORT=5432\n\n# api\nAPI_URL=https://x\nAPI_TOKEN=abc\n",
         "# db\nDB_HOST=db\nDB_PORT=5432\n\n# the api\nAPI_URL=https://x\nAPI_TOKEN=abc\n# end\n",
         "# database\nDB_HOST=db\nDB_PORT=5432\n\n# the api\nAPI_URL=https://x\nAPI_TOKEN=abc\n# end\n"},
    };
    for (const auto& c : cases) {
        const Want got = merge(base, c.ours, c.theirs);
        EXPECT_EQ(got.text, c.want) << c.what;
        // A failed merge has an empty list too, so this check proves nothing without the text
        // comparison above it.
        EXPECT_TRUE(got.conflicts.empty()) << c.what;
    }
    // Theirs has N on both sides of A. Both lines land before A, where the first one stood, and
    // ours' X=1 keeps its place after A.
    EXPECT_EQ(merge("A=0\n", "A=0\nX=1\n", "N=1\nA=0\nN=2\n").text, "N=1\nN=2\nA=0\nX=1\n")
        << "a name theirs added on several lines: its lines together, its last value last";
    // The literal is split after \xBF because a hex escape takes in every hex digit that follows,
    // and the A of "A=0" is one.
    EXPECT_EQ(merge("A=0\n",
                    "\xEF\xBB\xBF"
                    "A=0\n",
                    "A=0\nB=1")
                  .text,
              "\xEF\xBB\xBF"
              "A=0\nB=1")
        << "ours' byte-order mark stays first";
    // Ours ends in "B=2" with no line end, so one has to be added or the last line would read
    // "B=2C=3".
    EXPECT_EQ(merge("A=1\nB=2\n", "A=1\nB=2", "A=1\nB=2\nC=3\n").text, "A=1\nB=2\nC=3\n")
        << "a last line without a line end, then theirs' new line";
}

TEST(Merge, ATextMergedWithItselfIsThatText) {
    // The third text puts a byte-order mark, CR LF, a quoted value over two lines and a repeated
    // name together.
    for (std::string_view text : {"", "A=1", "\xEF\xBB\xBF# c\r\nA='x\r\ny'\r\nA=2\r\n\r\n# end", "A=1\nA=2\n#\n"}) {
        EXPECT_EQ(merge(text, text, text).text, text);
        // With an empty base every line is new on both sides, yet each must come out once and in
        // its place, repeated names included.
        EXPECT_EQ(merge("", text, text).text, text) << "added alike on both sides";
    }
}

TEST(Merge, ConflictsAreMarkedAndNamed) {
    const struct {
        std::string_view what;
        std::string base, ours, theirs;
        std::size_t markers;
        Want want;
    } cases[] = {
        {"one name changed differently",
         "A=1\nB=1\n",
         "A=2\nB=1\n",
         "A=3\nB=2\n",
         7,
         {"<<<<<<< ours\nA=2\n=======\nA=3\n>>>>>>> theirs\nB=2\n", {"A"}}},
        {"changed on one side, removed on the other; the marker size given",
         "A=1\nB=1\nC=1\n",
         "B=1\nC=1\n",
         "A=2\nB=1\nC=2\n",
         9,
         {"<<<<<<<<< ours\n=========\nA=2\n>>>>>>>>> theirs\nB=1\nC=2\n", {"A"}}},
        {"removed on ours, changed on theirs",
         "A=1\nB=1\n",
         "A=5\n",
         "A=1\nB=2\n",
         7,
         {"A=5\n<<<<<<< ours\n=======\nB=2\n>>>>>>> theirs\n", {"B"}}},
        {"added on both with different values, a name's every line inside the markers",
         "A=1\n",
         "A=1\nN=x\nN=y\n",
         "A=1\nN=z\n",
         7,
         {"A=1\n<<<<<<< ours\nN=x\nN=y\n=======\nN=z\n>>>>>>> theirs\n", {"N"}}},
        {"the same comment changed differently, CR LF kept",
         "# c\r\nA=1\r\n",
         "# ours\r\nA=1\r\n",
         "# theirs\r\nA=1\r\n",
         7,
         {"<<<<<<< ours\r\n# ours\r\n=======\r\n# theirs\r\n>>>>>>> theirs\r\nA=1\r\n", {"comment lines before A"}}},
        {"a base that holds markers (a criss-cross merge) is read as lines",
         "<<<<<<< ours\nA=1\n=======\nA=2\n>>>>>>> theirs\n",
         "A=1\n",
         "A=2\n",
         7,
         {"A=1\n", {}}},
    };
    for (const auto& c : cases) {
        const Want got = merge(c.base, c.ours, c.theirs, c.markers);
        EXPECT_EQ(got.text, c.want.text) << c.what;
        EXPECT_EQ(got.conflicts, c.want.conflicts) << c.what;
    }
    EXPECT_EQ(merge("A=1\n", "<<<<<<< ours\nA=1\n", "A=1\n").text, "error: env text line 1: merge conflict marker");
}
// The edges a person meets: a block of comments that ours changed stays where theirs
// removed the name after it; the end-of-file comments in conflict, ours first; a base of
// only a line end (a file added on both sides by an editor); markers of 1000 characters.
TEST(Merge, EdgesOfBlocksBasesAndMarkers) {
    const Want comment = merge("# c\nA=1\nB=2\n", "# changed\nA=1\nB=2\n", "B=2\n");
    EXPECT_EQ(comment.text, "# changed\nB=2\n");
    EXPECT_TRUE(comment.conflicts.empty());
    const Want end = merge("A=1\n# end\n", "A=1\n# ours end\n", "A=1\n# theirs end\n");
    EXPECT_EQ(end.text, "A=1\n<<<<<<< ours\n# ours end\n=======\n# theirs end\n>>>>>>> theirs\n");
    EXPECT_EQ(end.conflicts, std::vector<std::string>{"comment lines at the end"});
    EXPECT_EQ(merge("\n", "A=1\n", "B=2\n").text, "A=1\nB=2\n");
    const std::string wide(1000, '<');
    const Want big = merge("A=1\n", "A=2\n", "A=3\n", 1000);
    EXPECT_EQ(big.text,
              wide + " ours\nA=2\n" + std::string(1000, '=') + "\nA=3\n" + std::string(1000, '>') + " theirs\n");
}
