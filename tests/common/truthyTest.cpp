/*
 * Checks by table which JSON values count as true: null, false, numeric zeros and empty texts,
 * lists or objects do not, and the rest do. Contents play no part, so "false", "0" and a list
 * holding just 0 are true.
 */
#include "common/truthy.h"

#include <gtest/gtest.h>

#include <limits>

using namespace quorral;

// ---- Truth ---------------------------------------------------------------

TEST(Truthy, FalseOnlyForNullFalseZeroAndEmpty) {
    const struct {
        Json value;
        bool expected;
    } cases[] = {
        {nullptr, false},
        {false, false},
        {0, false},
        {0u, false},
        {0.0, false},
        {-0.0, false},
        {"", false},
        {Json::array(), false},
        {Json::object(), false},
        {true, true},
        {1, true},
        {-1, true},
        {0.5, true},
        {std::numeric_limits<double>::quiet_NaN(), true},
        {"false", true},
        {"0", true},
        {" ", true},
        {Json::array({0}), true},
        {Json::object({{"a", nullptr}}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(truthy(c.value), c.expected) << c.value.dump();
}
