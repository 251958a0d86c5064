/*
 * Checks the exact text floatText gives for doubles, including signed zero, infinities, NaN and
 * the smallest and largest finite magnitudes.
 */
#include "numberText.h"

#include <gtest/gtest.h>

#include <limits>

using quorral::floatText;

TEST(FloatText, MatchesTheShortestRoundTripForm) {
    const double inf = std::numeric_limits<double>::infinity();
    // The rows lie on both sides of each change of notation: 1e15 is written out while 1e+16 keeps
    // its exponent, and 0.0001 is plain while 1e-05 is not.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {5.0, "5.0"},        {0.1, "0.1"},          {1e-05, "1e-05"},
        {1e+16, "1e+16"},    {1e15, "1000000000000000.0"},
        {0.0001, "0.0001"},  {-0.0, "-0.0"},        {0.0, "0.0"},
        {123.456, "123.456"}, {1.5e300, "1.5e+300"}, {2.5e-300, "2.5e-300"},
        {0.30000000000000004, "0.30000000000000004"}, {-42.0, "-42.0"},
        {1234567890123456.7, "1234567890123456.8"}, {12345678901234567.0, "1.2345678901234568e+16"},
        {inf, "Infinity"},   {-inf, "-Infinity"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {5e-324, "5e-324"},  {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) EXPECT_EQ(floatText(c.value), c.text) << c.text;
}
