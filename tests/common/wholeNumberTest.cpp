/*
 * Checks the conversion of texts and JSON values to long long. Each conversion comes in two forms,
 * one that throws ConversionError and one that returns nullopt, and the tables run both over the
 * same rows so that they cannot drift apart.
 */
#include "common/wholeNumber.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

using namespace quorral;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// ---- Whole numbers -------------------------------------------------------

TEST(WholeNumbers, TextsThatAreWholeNumbers) {
    // Leading zeros stay decimal (007 is 7), whitespace around the number is skipped, and an
    // underscore may stand between two digits. The last two rows are the exact ends of long long.
    const struct {
        const char* text;
        long long expected;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"-17", -17},
        {"+5", 5},
        {"-0", 0},
        {"007", 7},
        {" \t\n42\r\v\f", 42},
        {"1_000_000", 1000000},
        {"-1_2", -12},
        {"9223372036854775807", std::numeric_limits<long long>::max()},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseInteger(c.text), c.expected) << c.text;
        EXPECT_EQ(tryParseInteger(c.text), c.expected) << c.text;
    }
}

TEST(WholeNumbers, TextsThatAreNot) {
    // The literal "\x1c" "5" is split because a hex escape would otherwise swallow the 5. The last
    // two texts lie one beyond each end of the range.
    const char* cases[] = {
        "", " ", "+", "-", "- 5", "+-5", "5-", "1.0", "1e3", "0x10", "12a", "a12", "1 2", "_1", "1_", "1__0",
        "+_1", "\x1c" "5", "9223372036854775808", "-9223372036854775809",
    };
    for (const char* text : cases) {
        EXPECT_EQ(tryParseInteger(text), std::nullopt) << text;
        EXPECT_THROW(parseInteger(text), ConversionError) << text;
    }
}

TEST(WholeNumbers, FailureQuotesTheText) {
    try {
        parseInteger("12a");
        FAIL() << "no exception";
    } catch (const ConversionError& e) {
        EXPECT_NE(std::string(e.what()).find("'12a'"), std::string::npos) << e.what();
    }
}

TEST(WholeNumbers, JsonValues) {
    // Numbers are cut towards zero (-12.9 gives -12), yet the text "12.9" is refused, since
    // strings follow the stricter text rules. 9223372036854775808 is 2^63, one too many, while
    // -2^63 is exact as a double and still fits.
    const struct {
        Json value;
        std::optional<long long> expected;
    } cases[] = {
        {300, 300},
        {-5, -5},
        {12.9, 12},
        {-12.9, -12},
        {1500.9, 1500},
        {-0.0, 0},
        {true, 1},
        {false, 0},
        {"60", 60},
        {" -3 ", -3},
        {9223372036854775807ull, std::numeric_limits<long long>::max()},
        {9223372036854775808ull, std::nullopt},
        {9.3e18, std::nullopt},
        {-9223372036854775808.0, std::numeric_limits<long long>::min()},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {kInf, std::nullopt},
        {"12.9", std::nullopt},
        {"abc", std::nullopt},
        {nullptr, std::nullopt},
        {Json::array({5}), std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tryToInteger(c.value), c.expected) << c.value.dump();
        if (c.expected) {
            EXPECT_EQ(toInteger(c.value), *c.expected) << c.value.dump();
        } else {
            EXPECT_THROW(toInteger(c.value), ConversionError) << c.value.dump();
        }
    }
}
