// The private copy's name: the input's base name with ".cenv" made ".env", every character
// but letters, digits, ".", "-" and "_" made "_", cut to leave room for editors' names.
#include <gtest/gtest.h>

#include <string>

#include "editing.hpp"

TEST(EditorStart, TheCopysName) {
    const std::pair<std::string, std::string> cases[] = {
        {"prod.cenv", "prod.env"},
        {"we!rd name+1.cenv", "we_rd_name_1.env"},
        {"Straße.cenv", "Stra__e.env"},
        {"plain", "plain.env"},
        // The ends of the ranges kept, and the characters just outside them made "_".
        {"AZaz09.-_.cenv", "AZaz09.-_.env"},
        {"@[`{.cenv", "____.env"},
        {std::string(250, 'a') + ".cenv", std::string(editing::kLongestCopyStem, 'a') + ".env"},
    };
    for (const auto& [input, copy] : cases) EXPECT_EQ(editing::CopyName(input), copy) << input;
}
