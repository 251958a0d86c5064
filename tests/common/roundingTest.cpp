/*
 * Pins roundHalfEven to rounding the exact binary value of a double, with ties going to the even
 * digit and negative digit counts rounding left of the point. One test is a table of finite
 * results compared exactly; the other covers signs, infinities, NaN and overflow.
 */
#include "common/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quorral;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// ---- Rounding ------------------------------------------------------------

TEST(Rounding, MatchesCorrectlyRoundedHalfEven) {
    // 2.675 is stored slightly below its decimal text and gives 2.67, so scaling by 100 first,
    // which can land on a tie, is not enough. 0.125 and 0.375 are stored exactly and are true
    // ties: they go to 0.12 and 0.38.
    const struct {
        double x;
        int ndigits;
        double expected;
    } cases[] = {
        {0.5, 0, 0.0},
        {1.5, 0, 2.0},
        {2.5, 0, 2.0},
        {-2.5, 0, -2.0},
        {2.5000000001, 0, 3.0},
        {99999.5, 0, 100000.0},
        {12.5, 0, 12.0},
        {2.675, 2, 2.67},
        {0.285, 2, 0.28},
        {1.005, 2, 1.0},
        {9.995, 2, 9.99},
        {0.125, 2, 0.12},
        {0.375, 2, 0.38},
        {3.125, 2, 3.12},
        {0.000125, 5, 0.00013},
        {0.1 + 0.2, 1, 0.3},
        {123.456, 2, 123.46},
        {-3.14159, 2, -3.14},
        {7.0000123, 6, 7.000012},
        {9.999, 2, 10.0},
        {0.78125 * 4, 2, 3.12},
        {0.25 * 3, 1, 0.8},
        {1234.5678, -2, 1200.0},
        {1234.5, -1, 1230.0},
        {25.0, -1, 20.0},
        {35.0, -1, 40.0},
        {15.0, -1, 20.0},
        {1250.0, -2, 1200.0},
        {1350.0, -2, 1400.0},
        {55.0, -2, 100.0},
        {50.0, -2, 0.0},
        {50.5, -2, 100.0},
        {10000000000000002.0, -1, 1e16},
        {1e300, -300, 1e300},
        {1e-320, 323, 1e-320},
        {5e-324, 323, 0.0},
        {2.5e-323, 323, 2e-323},
        {1.0000000000000002, 15, 1.0},
        {123.456, 400, 123.456},
        {123.456, -400, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(roundHalfEven(c.x, c.ndigits), c.expected) << c.x << " to " << c.ndigits;
    }
}

TEST(Rounding, SignsAndSpecialValues) {
    // -0.0 == 0.0 holds, so only signbit shows that a negative value rounded to zero keeps its
    // sign.
    EXPECT_TRUE(std::signbit(roundHalfEven(-0.4)));
    EXPECT_TRUE(std::signbit(roundHalfEven(-0.5)));
    EXPECT_TRUE(std::signbit(roundHalfEven(-0.001, 2)));
    EXPECT_TRUE(std::signbit(roundHalfEven(-4.0, -1)));
    EXPECT_TRUE(std::signbit(roundHalfEven(-123.456, -400)));
    EXPECT_TRUE(std::signbit(roundHalfEven(-0.0, 3)));
    EXPECT_FALSE(std::signbit(roundHalfEven(0.4)));
    EXPECT_EQ(roundHalfEven(kInf, 2), kInf);
    EXPECT_EQ(roundHalfEven(-kInf), -kInf);
    EXPECT_TRUE(std::isnan(roundHalfEven(std::numeric_limits<double>::quiet_NaN(), 1)));
    // To 308 places left of the point this becomes 2e308, beyond the largest double; the call
    // throws instead of returning infinity.
    EXPECT_THROW(roundHalfEven(1.5e308, -308), ConversionError);
    EXPECT_EQ(roundHalfEven(1.7976931348623157e308, 0), 1.7976931348623157e308);
}
