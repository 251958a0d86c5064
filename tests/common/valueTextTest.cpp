/*
 * Fixes the wording in which values appear in messages: scalars use Python's spelling (True, None,
 * 5.0), strings stand bare without quotes, and lists and objects become compact JSON. A caller can
 * pass a ContainerText function to word lists and objects differently; scalars bypass it.
 */
#include "common/valueText.h"

#include <gtest/gtest.h>

#include <string>

using namespace quorral;

// ---- Text of values in messages ------------------------------------------

TEST(ValueText, ScalarsAsMessagesShowThem) {
    const struct {
        Json value;
        const char* text;
    } cases[] = {
        {8000, "8000"},
        {-3, "-3"},
        {18446744073709551615ull, "18446744073709551615"},
        {5.0, "5.0"},
        {0.1, "0.1"},
        {1e-05, "1e-05"},
        {true, "True"},
        {false, "False"},
        {nullptr, "None"},
        {"tcpPort", "tcpPort"},
        {"", ""},
        {"say \"hi\"", "say \"hi\""},
    };
    for (const auto& c : cases) EXPECT_EQ(valueText(c.value), c.text) << c.value.dump();
}

TEST(ValueText, OverloadsForPlainValues) {
    EXPECT_EQ(valueText(true), "True");
    EXPECT_EQ(valueText(false), "False");
    EXPECT_EQ(valueText(8000), "8000");
    EXPECT_EQ(valueText(-7LL), "-7");
    EXPECT_EQ(valueText(std::size_t{12}), "12");
    EXPECT_EQ(valueText(2.0), "2.0");
    EXPECT_EQ(valueText(nullptr), "None");
    EXPECT_EQ(valueText("text"), "text");
    EXPECT_EQ(valueText(std::string("text")), "text");
    EXPECT_EQ(valueText(std::string_view("text")), "text");
}

TEST(ValueText, ListsAndObjects) {
    // The outer pairs begin with strings and so become an object, while the inner list becomes an
    // array; b stays before a because insertion order is kept.
    const Json value = {{"b", 1}, {"a", {true, nullptr, "x"}}};
    EXPECT_EQ(valueText(value), R"({"b":1,"a":[true,null,"x"]})");
    const ContainerText marker = [](const Json& v) { return "<" + std::to_string(v.size()) + ">"; };
    // The object has two members, hence <2>.
    EXPECT_EQ(valueText(value, marker), "<2>");
    EXPECT_EQ(valueText(Json("scalar"), marker), "scalar");
}
