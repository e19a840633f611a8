// Conflicts resolved by taking a side, as plain functions: the take's forms, and the merge's
// conflicts where a text's first bytes are a byte-order mark or a value looks like a marker.
#include "take.hpp"

#include <gtest/gtest.h>

#include "common/envfile/env_file.hpp"
#include "merge.hpp"

using editing::Take;

TEST(Take, ItsForms) {
    const std::pair<std::string, std::optional<Take>> cases[] = {
        {"ours", Take{Take::Side::Ours, {}}},
        {"theirs", Take{Take::Side::Theirs, {}}},
        {"theirs:A,b.c", Take{Take::Side::Theirs, {"A", "b.c"}}},
        {"ours:", std::nullopt},
        {"ours:A,", std::nullopt},
        {"mine", std::nullopt},
        {"Ours", std::nullopt},
        {"ours:1A", std::nullopt},
    };
    for (const auto& [value, want] : cases) {
        auto got = editing::TakeOf(value);
        ASSERT_EQ(got.has_value(), want.has_value()) << value;
        if (!want) {
            EXPECT_EQ(got.error().message,
                      "unknown take: " + value + " (ours, theirs, ours:NAME,..., theirs:NAME,...)");
            continue;
        }
        EXPECT_EQ(got->side, want->side) << value;
        EXPECT_EQ(got->names, want->names) << value;
    }
}

TEST(Take, TheMergesConflictsWhereverTheyStand) {
    // Ours' byte-order mark stays before a conflict at the text's start.
    auto merged = editing::MergeTexts("A=0\n",
                                      "\xEF\xBB\xBF"
                                      "A=1\n",
                                      "A=2\n");
    ASSERT_TRUE(merged.has_value());
    ASSERT_EQ(merged->conflicts, std::vector<std::string>{"A"});
    const std::string_view text = utils::AsText(merged->text);
    EXPECT_EQ(envfile::ConflictsIn(text), std::vector<std::string>{"A"});
    auto resolved = editing::ResolveConflicts(text, std::vector<Take>{{Take::Side::Theirs, {}}}, {}, false);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(utils::AsText(*resolved),
              "\xEF\xBB\xBF"
              "A=2\n");
    // A value's line that looks like a marker is the value's; names compare as asked.
    const std::string quoted = "K='\n<<<<<<< x\n'\n<<<<<<< ours\nk=1\n=======\nk=2\n>>>>>>> theirs\n";
    resolved = editing::ResolveConflicts(quoted, std::vector<Take>{{Take::Side::Theirs, {"K"}}}, {}, true);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(utils::AsText(*resolved), "K='\n<<<<<<< x\n'\nk=2\n");
    resolved = editing::ResolveConflicts(quoted, std::vector<Take>{{Take::Side::Theirs, {"K"}}}, {}, false);
    EXPECT_EQ(utils::AsText(*resolved), quoted);
    EXPECT_FALSE(
        editing::ResolveConflicts("K='\n<<<<<<< x\n'\n", std::vector<Take>{{Take::Side::Ours, {}}}, {}, false));
}
