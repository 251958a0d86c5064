/*
 * Checks the rules that turn text, JSON values, dates, bytes and doubles into one another. Most
 * parsers come in pairs: the try form returns nullopt where the plain form throws ConversionError,
 * and tables of bad input run both to keep them in step. The date tests go from text through
 * calendar arithmetic to clock time in UTC and in a local zone. The remaining groups cover truth,
 * message text, Base64 and rounding.
 */
#include "valueRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace quorral;
using std::chrono::system_clock;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Copies byte for byte. A literal passed here is measured up to its first NUL, so data with a zero
// byte is written as a list of numbers instead.
std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// Runs a block of a test under a fixed local time zone, restoring the
// process's zone afterwards.
class LocalZone {
public:
    // The zone belongs to the whole process, so no other thread may work with local time while an
    // object of this class lives.
    explicit LocalZone(const char* zone) {
        // The text is copied at once, since the pointer from getenv may no longer hold after
        // setenv.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
        // The C library keeps the zone it has read; tzset makes it read TZ again.
        tzset();
    }
    ~LocalZone() {
        // A variable that was unset has to be unset again: an empty TZ is not the same as none.
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would restore the zone a second time, possibly in the middle of another block.
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> saved_;
};

}  // namespace

// ---- Truth ---------------------------------------------------------------

TEST(Truthy, FalseOnlyForNullFalseZeroAndEmpty) {
    // NaN is the odd one among the numbers: it does not equal zero, so it is true, while -0.0
    // equals zero and is false.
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

// ---- Whole numbers -------------------------------------------------------

TEST(WholeNumbers, TextsThatAreWholeNumbers) {
    // Blanks around the number, a sign, leading zeros and single underscores between digits are
    // allowed, so "-1_2" is -12. The last two texts are the limits of a 64-bit integer and must
    // not overflow.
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
    // "\x1c" stands apart from "5" because a hex escape would otherwise take the 5 as a further
    // digit. That control character is not among the blanks skipped around a number. The last two
    // texts lie one beyond the limits of a 64-bit integer.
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
        // Reached only when parseInteger returns; without it the test would pass with no exception
        // at all.
        FAIL() << "no exception";
    } catch (const ConversionError& e) {
        EXPECT_NE(std::string(e.what()).find("'12a'"), std::string::npos) << e.what();
    }
}

TEST(WholeNumbers, JsonValues) {
    // Floats are cut toward zero, so -12.9 gives -12, but the text "12.9" is refused because text
    // must be a whole number already. -9223372036854775808.0 is exactly -2^63 and still fits,
    // while 2^63 itself does not. NaN and infinity have no integer, and a list is not unwrapped
    // even when it holds one number.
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

// ---- Floating-point numbers ----------------------------------------------

TEST(FloatingPoint, TextsThatAreNumbers) {
    // Too large a number becomes infinity and too small a one zero, neither being an error. 4e-320
    // lies below the normal range of a double but must keep its value. Underscores work as in
    // whole numbers, also in the fraction and the exponent: "1_0.2_5" is 10.25.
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
    // The table compares with ==, which takes -0.0 for 0.0 and never holds for NaN, so these
    // results are tested apart.
    EXPECT_TRUE(std::signbit(parseFloat("-1e-400")));
    EXPECT_TRUE(std::isnan(parseFloat("nan")));
    EXPECT_TRUE(std::isnan(parseFloat(" -NaN ")));
}

TEST(FloatingPoint, TextsThatAreNot) {
    // An underscore needs a digit on both sides, which rules out "1_.5", "1._5" and "1e_5". A
    // number needs a digit before its exponent and one within it, and the names for infinity and
    // NaN must be whole, with nothing added.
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
    // A list is refused even when its one element is a number, and null does not turn into zero.
    for (const Json& bad : {Json(nullptr), Json("N/A"), Json::array({1.0}), Json::object()}) {
        EXPECT_EQ(tryToFloat(bad), std::nullopt) << bad.dump();
        EXPECT_THROW(toFloat(bad), ConversionError) << bad.dump();
    }
}

// ---- Text of values in messages ------------------------------------------

TEST(ValueText, ScalarsAsMessagesShowThem) {
    // Texts appear bare, without quotes or escapes, so the text "None" would look like null. A
    // float with a whole value keeps its ".0", which sets 5.0 apart from the integer 5.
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
    // A literal converts to bool more readily than to string_view in C++, so without a fitting
    // overload this would come out as "True".
    EXPECT_EQ(valueText("text"), "text");
    EXPECT_EQ(valueText(std::string("text")), "text");
    EXPECT_EQ(valueText(std::string_view("text")), "text");
}

TEST(ValueText, ListsAndObjects) {
    // The list of pairs becomes an object, and its members keep the order given here, "b" before
    // "a".
    const Json value = {{"b", 1}, {"a", {true, nullptr, "x"}}};
    // Inside a container the values follow JSON, so true and null are not written as True and None
    // here.
    EXPECT_EQ(valueText(value), R"({"b":1,"a":[true,null,"x"]})");
    // The function supplied replaces the text of lists and objects only: the object with two
    // members gives "<2>", and the scalar below never reaches it.
    const ContainerText marker = [](const Json& v) { return "<" + std::to_string(v.size()) + ">"; };
    EXPECT_EQ(valueText(value, marker), "<2>");
    EXPECT_EQ(valueText(Json("scalar"), marker), "scalar");
}

// ---- Dates and times -----------------------------------------------------

TEST(DateText, FormatWritesEveryFieldPadded) {
    // Most fields are below their full width, so missing padding would show: the 42917
    // microseconds must come out as "042917", since ".42917" would be a different fraction.
    const DateTime t{2025, 3, 7, 9, 5, 3, 42917};
    const struct {
        const char* format;
        const char* text;
    } cases[] = {
        {"%Y-%m-%d %H:%M:%S", "2025-03-07 09:05:03"},
        {"%Y-%m-%d %H:%M:%S.%f", "2025-03-07 09:05:03.042917"},
        {"%Y-%m-%dT%H:%M:%S.%f", "2025-03-07T09:05:03.042917"},
        {"%y%m%d", "250307"},
        {"100%% at %H", "100% at 09"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDateTime(t, c.format), c.text) << c.format;
    // Year 999 fills four places as "0999", while %y takes its last two digits, 99.
    EXPECT_EQ(formatDateTime(DateTime{999, 1, 2}, "%Y %y"), "0999 99");
    EXPECT_EQ(formatDateTime(DateTime{2000, 1, 1}, "%f"), "000000");
}

TEST(DateText, ParseAcceptsWhatTheFormAllows) {
    const char* full = "%Y-%m-%d %H:%M:%S";
    // Fields the form lacks stay at 1900-01-01 00:00:00. A fraction is filled up on the right, so
    // ".5" is 500000 microseconds. With %y, 69 to 99 fall in the 1900s and 00 to 68 in the 2000s.
    // In "2024511" the month cannot be 51, so it takes the 5 and leaves 11 for the day. For "%f0"
    // the fraction of "1230" gives back the 0 that the form asks for, leaving 123, or 123000
    // microseconds.
    const struct {
        const char* text;
        const char* format;
        DateTime expected;
    } cases[] = {
        {"2024-05-01 08:30:00", full, {2024, 5, 1, 8, 30, 0}},
        {"1000-1-1 0:0:0", full, {1000, 1, 1, 0, 0, 0}},
        {"3000-1-1 0:0:0", full, {3000, 1, 1, 0, 0, 0}},
        {"2024-5-1 8:3:7", full, {2024, 5, 1, 8, 3, 7}},
        {"2024-05- 1 08:30:00", full, {2024, 5, 1, 8, 30, 0}},
        {"2024-05-01 \t 08:30:00", full, {2024, 5, 1, 8, 30, 0}},
        {"2024-02-29 23:59:59", full, {2024, 2, 29, 23, 59, 59}},
        {"2000-02-29 0:0:0", full, {2000, 2, 29}},
        {"0001-01-01 00:00:00", full, {1, 1, 1}},
        {"2024-05-01 08:30:00.5", "%Y-%m-%d %H:%M:%S.%f", {2024, 5, 1, 8, 30, 0, 500000}},
        {"2024-05-01 08:30:00.000042", "%Y-%m-%d %H:%M:%S.%f", {2024, 5, 1, 8, 30, 0, 42}},
        {"69 1 1", "%y %m %d", {1969, 1, 1}},
        {"99 1 1", "%y %m %d", {1999, 1, 1}},
        {"00 1 1", "%y %m %d", {2000, 1, 1}},
        {"68 1 1", "%y %m %d", {2068, 1, 1}},
        // Fields that the form runs together: each takes two digits when it
        // can and one when the rest of the form needs it.
        {"111", "%m%d", {1900, 11, 1}},
        {"2024511", "%Y%m%d", {2024, 5, 11}},
        {"12345", "%H%M%S", {1900, 1, 1, 12, 34, 5}},
        {"1230", "%f0", {1900, 1, 1, 0, 0, 0, 123000}},
        {"2024-01-01t10", "%Y-%m-%dT%H", {2024, 1, 1, 10}},
        {"5%", "%d%%", {1900, 1, 5}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDateTime(c.text, c.format), c.expected) << c.text << " / " << c.format;
    }
}

TEST(DateText, ParseRejectsTextOutsideTheFormOrTheCalendar) {
    const char* full = "%Y-%m-%d %H:%M:%S";
    // The text must fit from its first character to its last, so a blank at either end is refused,
    // and %Y takes exactly four digits. The date must also exist: 1900 was no leap year, unlike
    // 2000, and second 60 is not accepted. "1234" under "%m%d" can only be month 12 and day 34,
    // which fails.
    const struct {
        const char* text;
        const char* format;
    } cases[] = {
        {"", full},
        {"2024-05-01", full},
        {" 2024-05-01 08:30:00", full},
        {"2024-05-01 08:30:00 ", full},
        {"24-05-01 08:30:00", full},
        {"20240-05-01 08:30:00", full},
        {"2024/05/01 08:30:00", full},
        {"2024-05-0108:30:00", full},
        {"2024-13-01 08:30:00", full},
        {"2024-00-01 08:30:00", full},
        {"2024-05-00 08:30:00", full},
        {"2024-05-32 08:30:00", full},
        {"2023-02-29 00:00:00", full},
        {"1900-02-29 00:00:00", full},
        {"2024-04-31 00:00:00", full},
        {"2024-05-01 24:00:00", full},
        {"2024-05-01 08:60:00", full},
        {"2024-05-01 08:30:60", full},
        {"2024-05-01 08:30:61", full},
        {"0000-01-01 00:00:00", full},
        {"2024-05-01 08:30:00.1234567", "%Y-%m-%d %H:%M:%S.%f"},
        {"2024-05-01 08:30:00.", "%Y-%m-%d %H:%M:%S.%f"},
        {"2024-05-01 08:30:00", "%Y-%m-%d %H:%M:%S.%f"},
        {"1234", "%m%d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tryParseDateTime(c.text, c.format), std::nullopt) << c.text << " / " << c.format;
        EXPECT_THROW(parseDateTime(c.text, c.format), ConversionError) << c.text << " / " << c.format;
    }
}

TEST(DateText, UnsupportedDirectivesAreProgrammingErrors) {
    // A bad format is a mistake in the calling code, so it gives invalid_argument and not the
    // ConversionError used for bad input. A lone "%" at the end counts as one too.
    EXPECT_THROW(formatDateTime(DateTime{}, "%Y-%j"), std::invalid_argument);
    EXPECT_THROW(formatDateTime(DateTime{}, "%Y%"), std::invalid_argument);
    EXPECT_THROW(parseDateTime("2024", "%G"), std::invalid_argument);
}

TEST(DateText, IsoTextShowsTheFractionOnlyWhenThereIsOne) {
    EXPECT_EQ(isoDateTimeText(DateTime{2024, 5, 1, 8, 30, 0}), "2024-05-01 08:30:00");
    // A fraction is written with all six digits, so 5 microseconds show as ".000005".
    EXPECT_EQ(isoDateTimeText(DateTime{2024, 5, 1, 8, 30, 0, 5}), "2024-05-01 08:30:00.000005");
    EXPECT_EQ(isoDateTimeText(DateTime{2025, 3, 7, 9, 5, 3, 42917}, 'T'), "2025-03-07T09:05:03.042917");
    EXPECT_EQ(isoDateTimeText(DateTime{1, 1, 1}), "0001-01-01 00:00:00");
}

TEST(DateText, ValidityFollowsTheCalendar) {
    // A default DateTime has to be a real date. Years run up to 9999 and microseconds up to
    // 999999; the values one step beyond are refused below.
    EXPECT_TRUE(isValidDateTime(DateTime{}));
    EXPECT_TRUE(isValidDateTime(DateTime{9999, 12, 31, 23, 59, 59, 999999}));
    EXPECT_FALSE(isValidDateTime(DateTime{10000, 1, 1}));
    EXPECT_FALSE(isValidDateTime(DateTime{2024, 6, 31}));
    EXPECT_FALSE(isValidDateTime(DateTime{2024, 1, 1, 0, 0, 0, 1000000}));
    EXPECT_FALSE(isValidDateTime(DateTime{2024, 1, 1, -1}));
}

TEST(DateArithmetic, ShiftCountsOnTheCalendar) {
    using namespace std::chrono;
    // 365 days before 10 January 2025 is 11 January 2024, not the 10th, because the leap year 2024
    // has 366 days. The steps of one microsecond carry through all fields, across a year's end and
    // back past 1970.
    const struct {
        DateTime from;
        microseconds delta;
        DateTime expected;
    } cases[] = {
        {{2024, 3, 1}, -days{1}, {2024, 2, 29}},
        {{2023, 3, 1}, -days{1}, {2023, 2, 28}},
        {{2024, 12, 31, 23, 59, 59, 999999}, microseconds{1}, {2025, 1, 1}},
        {{2025, 1, 10, 12}, -days{365}, {2024, 1, 11, 12}},
        {{1970, 1, 1}, -microseconds{1}, {1969, 12, 31, 23, 59, 59, 999999}},
    };
    for (const auto& c : cases) EXPECT_EQ(shiftDateTime(c.from, c.delta), c.expected) << isoDateTimeText(c.from);
    // Results must stay within years 1 to 9999, so one microsecond past either end throws.
    EXPECT_THROW(shiftDateTime(DateTime{1, 1, 1}, -microseconds{1}), ConversionError);
    EXPECT_THROW(shiftDateTime(DateTime{9999, 12, 31, 23, 59, 59, 999999}, microseconds{1}), ConversionError);
    // The largest delta is about 292,000 years; it must end in the exception and not in an
    // overflow of the sum.
    EXPECT_THROW(shiftDateTime(DateTime{2024, 1, 1}, microseconds::max()), ConversionError);
    // The starting date is checked as well: 30 February is refused, not counted on into March.
    EXPECT_THROW(shiftDateTime(DateTime{2024, 2, 30}, days{1}), ConversionError);
}

TEST(DateClock, UtcConversionsBothWays) {
    using namespace std::chrono;
    // The digit separator splits seconds from microseconds. Before 1970 the count is negative
    // while the fields still run forward: -500000 is half a second before midnight, so 23:59:59.5.
    const struct {
        DateTime utc;
        long long microsSinceEpoch;
    } cases[] = {
        {{1970, 1, 1}, 0},
        {{2000, 1, 1}, 946684800'000000LL},
        {{2025, 3, 7, 9, 5, 3, 42917}, 1741338303'042917LL},
        {{1969, 12, 31, 23, 59, 59, 999999}, -1},
        {{1969, 12, 31, 23, 59, 59, 500000}, -500000},
    };
    for (const auto& c : cases) {
        const system_clock::time_point point{microseconds{c.microsSinceEpoch}};
        EXPECT_EQ(utcTimePoint(c.utc), point) << isoDateTimeText(c.utc);
        EXPECT_EQ(utcDateTime(point), c.utc) << c.microsSinceEpoch;
    }
    // Fractions below the microsecond are cut toward the past, never rounded.
    EXPECT_EQ(utcDateTime(system_clock::time_point{nanoseconds{999}}), (DateTime{1970, 1, 1}));
    // Cutting toward zero would turn -1 nanosecond into 1970-01-01; cutting toward the past gives
    // the last microsecond of 1969.
    EXPECT_EQ(utcDateTime(system_clock::time_point{nanoseconds{-1}}), (DateTime{1969, 12, 31, 23, 59, 59, 999999}));
    EXPECT_THROW(utcTimePoint(DateTime{1000, 1, 1}), ConversionError);  // before the clock's range
    EXPECT_THROW(utcTimePoint(DateTime{2023, 2, 29}), ConversionError);
}

TEST(DateClock, LocalConversionsFollowTheZone) {
    using namespace std::chrono;
    // The rule is spelled out, so the test needs no zone database. In this notation "-1" means one
    // hour ahead of UTC; summer time, two hours ahead, runs from the last Sunday of March to the
    // last Sunday of October.
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // Noon is 11:00 UTC in January and 10:00 in July. Half past midnight on 1 January falls in the
    // previous year in UTC.
    const struct {
        DateTime local;
        DateTime utc;
    } cases[] = {
        {{2024, 1, 15, 12, 0, 0, 250}, {2024, 1, 15, 11, 0, 0, 250}},
        {{2024, 7, 1, 12, 0, 0}, {2024, 7, 1, 10, 0, 0}},
        {{2024, 1, 1, 0, 30}, {2023, 12, 31, 23, 30}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(localTimePoint(c.local), utcTimePoint(c.utc)) << isoDateTimeText(c.local);
        EXPECT_EQ(localDateTime(utcTimePoint(c.utc)), c.local) << isoDateTimeText(c.utc);
    }
    // C's mktime would take 31 April as 1 May, so the date has to be checked before it gets that
    // far.
    EXPECT_THROW(localTimePoint(DateTime{2024, 4, 31}), ConversionError);
}

// ---- Base64 --------------------------------------------------------------

TEST(Base64, EncodeIsStandardAndPadded) {
    // Three bytes make four characters; one byte over gives two characters and "==", two give
    // three and "=". The bytes fb ff bf give "+/+/", which shows the standard alphabet and not the
    // one for URLs.
    const struct {
        std::vector<std::uint8_t> bytes;
        const char* text;
    } cases[] = {
        {bytesOf(""), ""},
        {bytesOf("f"), "Zg=="},
        {bytesOf("fo"), "Zm8="},
        {bytesOf("foo"), "Zm9v"},
        {bytesOf("foob"), "Zm9vYg=="},
        {bytesOf("fooba"), "Zm9vYmE="},
        {bytesOf("foobar"), "Zm9vYmFy"},
        {{0x00, 0xff, 0x10, 0x80}, "AP8QgA=="},
        {{0xfb, 0xff, 0xbf}, "+/+/"},
    };
    for (const auto& c : cases) {
        // The span is built explicitly to pick the overload for bytes; the one for text is tried
        // after the loop.
        EXPECT_EQ(base64Encode(std::span<const std::uint8_t>(c.bytes)), c.text) << c.text;
        EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(base64Encode(std::string_view("foob")), "Zm9vYg==");
}

TEST(Base64, LongInputRoundTripsWithoutLineBreaks) {
    // The size leaves two bytes after the last full group of three, so the long text also ends in
    // padding.
    std::vector<std::uint8_t> bytes(3 * 1024 * 1024 + 5);
    // Adding i / 251 shifts the pattern as it goes on; i * 7 alone would repeat every 256 bytes
    // and could hide blocks that were swapped.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const std::string text = base64Encode(std::span<const std::uint8_t>(bytes));
    // Each group of three bytes, a started one included, gives four characters: 3145733 bytes make
    // 1048578 groups and 4194312 characters.
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(base64Decode(text), bytes);
}

TEST(Base64, DecodeIsLenient) {
    // In "QU===" the first "=" takes the third place and the second completes the group, giving
    // "A". In "QQ=x=" an "x" follows the first "=", so the group is Q, Q, x and the last "="
    // completes it: "A" and the byte 0x0c. In "QUJD=QQ==" the "=" after a full group is passed
    // over and decoding goes on. "QR==" differs from "QQ==" only in bits that are dropped.
    const struct {
        const char* text;
        const char* bytes;
    } cases[] = {
        // characters outside the alphabet are skipped
        {"QUJD\nRA==", "ABCD"},
        {"QU JD\r\n", "ABC"},
        {"Q!U@J#D", "ABC"},
        {"=QUJD", "ABC"},
        // decoding ends at the "=" that completes a group of four
        {"QUJDRA==garbage", "ABCD"},
        {"QUI=QUJD", "AB"},
        {"QUJ=D", "AB"},
        {"QU===", "A"},
        {"QUI==", "AB"},
        {"QUJD=QQ==", "ABCA"},
        // an "=" that cannot complete the group is passed over
        {"QQ=x=", "A\x0c"},
        // unused low bits of the last character are ignored
        {"QR==", "A"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text), bytesOf(c.bytes)) << c.text;

    std::string lines;
    // These 60 bytes encode to 80 characters, so the text really wraps, into lines of 64 and 16.
    const std::string text = base64Encode(std::string_view("a certificate body that is long enough to wrap at sixty-four"));
    for (size_t i = 0; i < text.size(); i += 64) lines += text.substr(i, 64) + "\n";
    EXPECT_EQ(base64Decode(lines), base64Decode(text));
}

TEST(Base64, DecodeRejectsIncompleteGroupsAndNonAscii) {
    // A group left open at the end is an error, and no partial result comes back; "Q=U=I" ends
    // with three characters and no "=" to complete them. Bytes beyond ASCII are refused even after
    // the closing "==", where other characters are ignored.
    const char* cases[] = {"Q", "QQ", "QUI", "QUJDR", "Q=U=I", "QUJD\xc3\xa9", "QQ==\xc3\xa9"};
    for (const char* text : cases) EXPECT_THROW(base64Decode(text), ConversionError) << text;
}

// ---- Rounding ------------------------------------------------------------

TEST(Rounding, MatchesCorrectlyRoundedHalfEven) {
    // With negative counts 25 and 35 are ties and go to 20 and 40, while 50.5 to hundreds lies
    // above the tie and gives 100. At the small end 5e-324 is really about 4.94e-324, less than
    // half of 1e-323, so it becomes 0. With 400 places nothing is left to round, and with -400
    // nothing remains.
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
    // These results equal zero whatever their sign, so the table above could not tell a lost
    // minus.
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
    // The nearest multiple of 1e308 is taken as 2e308, which no double can hold, so the call must
    // throw.
    EXPECT_THROW(roundHalfEven(1.5e308, -308), ConversionError);
    // A double this large has no fraction, so rounding to whole numbers returns it unchanged and
    // must not overflow on the way.
    EXPECT_EQ(roundHalfEven(1.7976931348623157e308, 0), 1.7976931348623157e308);
}
