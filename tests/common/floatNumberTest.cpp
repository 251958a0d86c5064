/*
 * Pins down which texts and JSON values convert to a double. Accepted inputs go through the
 * throwing functions and are compared exactly, without a tolerance. Rejected inputs go through
 * both forms: the try form has to return nullopt and the throwing form has to raise
 * ConversionError.
 */
#include "common/floatNumber.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using namespace quorral;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// ---- Floating-point numbers ----------------------------------------------

TEST(FloatingPoint, TextsThatAreNumbers) {
    const struct {
        const char* text;
        double expected;
    } cases[] = {
        {"45.3", 45.3},
        {"  45.3\t", 45.3},
        {"2.5e1", 25.0},
        {"-2.5E-1", -0.25},
        {"+1e+2", 100.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"007", 7.0},
        {"1_0.2_5", 10.25},
        {"1e1_0", 1e10},
        {"inf", kInf},
        {"-Infinity", -kInf},
        {"+iNF", kInf},
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"1e-400", 0.0},
        {"4e-320", 4e-320},
        {"0.1", 0.1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseFloat(c.text), c.expected) << c.text;
    }
    // -0.0 equals 0.0, so the table above could not notice a lost sign on underflow; signbit does.
    EXPECT_TRUE(std::signbit(parseFloat("-1e-400")));
    // NaN is unequal even to itself and so can't be a row of the table.
    EXPECT_TRUE(std::isnan(parseFloat("nan")));
    EXPECT_TRUE(std::isnan(parseFloat(" -NaN ")));
}

TEST(FloatingPoint, TextsThatAreNot) {
    const char* cases[] = {
        "", " ", "-", ".", "e5", ".e1", "1e", "1e+", "45,2", "0x10", "1.5x", "1 5", "_1", "1_", "1__0", "1_.5",
        "1._5", "1e_5", "infinit", "infinityy", "nan(1)", "in_f", "--1",
    };
    for (const char* text : cases) {
        EXPECT_EQ(tryParseFloat(text), std::nullopt) << text;
        EXPECT_THROW(parseFloat(text), ConversionError) << text;
    }
}

TEST(FloatingPoint, JsonValues) {
    EXPECT_EQ(toFloat(Json(3)), 3.0);
    EXPECT_EQ(toFloat(Json(2.5)), 2.5);
    EXPECT_EQ(toFloat(Json(true)), 1.0);
    EXPECT_EQ(toFloat(Json(false)), 0.0);
    EXPECT_EQ(toFloat(Json(" 1.5 ")), 1.5);
    // An array holding a single number is refused as well, not unwrapped to that number.
    for (const Json& bad : {Json(nullptr), Json("N/A"), Json::array({1.0}), Json::object()}) {
        EXPECT_EQ(tryToFloat(bad), std::nullopt) << bad.dump();
        EXPECT_THROW(toFloat(bad), ConversionError) << bad.dump();
    }
}
