/*
 * Pins floatText to the shortest decimal text that reads back as the same double. A table of
 * written-out texts fixes the layout: an exponent is used below 1e-4 and from 1e16 up, and whole
 * values keep ".0". A second test then compares over 40,000 values with std::to_chars and reads
 * each text back with strtod.
 */
#include "common/numberText.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

using quorral::floatText;

TEST(FloatText, MatchesTheShortestRoundTripForm) {
    const double inf = std::numeric_limits<double>::infinity();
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

// Numbers of few decimals, as instruments report them, against the shortest
// fixed text the standard library gives, and numbers near the limits of the
// quick form for them.
TEST(FloatText, NumbersOfFewDecimalsAreTheShortestFixedText) {
    const auto expected = [](double value) {
        char buf[400];
        // to_chars writes no terminating NUL, so the string is built from the two pointers.
        const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
        std::string text(buf, end);
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    };
    // The fixed seed repeats the same numbers on each run, so a failure can be reproduced.
    std::mt19937_64 random(15);
    std::uniform_int_distribution<long long> wholes(-200'000'000'000'000LL, 200'000'000'000'000LL);
    std::uniform_real_distribution<double> any(-2e11, 2e11);
    std::vector<double> values = {99999999999.9999, 100000000000.0, 1e11 - 1, 0.00005, 0.00015, 0.0001, 1e-4 * 3,
                                  -45.3,            45.25,          0.1 + 0.2, 1.0 / 3, 140.0,  -0.5};
    for (int i = 0; i < 20000; ++i) {
        const int decimals = i % 6;
        // The remainder stays below 1e13 in size and the divisor gives 0 to 5 decimals: 1234567
        // with 3 decimals becomes 1234.567.
        values.push_back(static_cast<double>(wholes(random) % 10'000'000'000'000LL) / std::pow(10.0, decimals));
        values.push_back(any(random));
    }
    for (const double value : values) {
        // 0.00005 falls outside this range, where the fixed form is no longer expected; it is
        // checked by the round trip alone.
        if (std::fabs(value) >= 1e-4 && std::fabs(value) < 1e16) {
            EXPECT_EQ(floatText(value), expected(value)) << value;
        }
        EXPECT_EQ(std::strtod(floatText(value).c_str(), nullptr), value);
    }
}
