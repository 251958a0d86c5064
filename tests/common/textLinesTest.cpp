/*
 * Checks the splitting of text into lines and fields and the trimming of white space, each against
 * small written-out results.
 */
#include "common/textLines.h"

#include <gtest/gtest.h>

using quorral::splitFields;
using quorral::splitLines;
using quorral::trimWhitespace;

TEST(SplitLines, KeepsLineEndsAsLinefeeds) {
    // "\r\n" counts as one line end, so "a\r\r\nb" holds an empty line between its two. A last
    // line without an end gets none added.
    const struct {
        const char* text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a\nb\n", {"a\n", "b\n"}},
        {"a\r\nb\rc", {"a\n", "b\n", "c"}},
        {"\r\n\n\r", {"\n", "\n", "\n"}},
        {"a\r\r\nb", {"a\n", "\n", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitLines(c.text), c.lines) << c.text;
}

TEST(TrimWhitespace, RemovesWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trimWhitespace(" \t a b\r\n"), "a b");
    EXPECT_EQ(trimWhitespace("\v\f \n"), "");
    EXPECT_EQ(trimWhitespace("x"), "x");
}

TEST(SplitFields, KeepsEmptyFields) {
    using Fields = std::vector<std::string_view>;
    // Empty text is one empty field, though it has no lines: n separators give n + 1 fields.
    EXPECT_EQ(splitFields(""), Fields{""});
    EXPECT_EQ(splitFields("a,,b"), (Fields{"a", "", "b"}));
    EXPECT_EQ(splitFields(",x,"), (Fields{"", "x", ""}));
    EXPECT_EQ(splitFields("a;b,c", ';'), (Fields{"a", "b,c"}));
}
