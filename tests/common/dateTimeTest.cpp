/*
 * Tests the conversions between calendar fields, text and clock time points. Tables cover
 * formatting, parsing, validity, shifting by a duration, and UTC and local time in both
 * directions. Text or dates that do not work out give a ConversionError, or an empty optional from
 * tryParseDateTime, while a format string with an unknown directive gives std::invalid_argument.
 * Local time depends on the process-wide TZ variable, which a guard object sets and restores.
 */
#include "common/dateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace quorral;
using std::chrono::system_clock;

namespace {

// Runs a block of a test under a fixed local time zone, restoring the
// process's zone afterwards.
class LocalZone {
public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv. TZ
    // belongs to the whole process, so no other thread should use local time or the environment
    // while the object lives.
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library take over the new TZ; the destructor needs the same call after
        // restoring it.
        tzset();
    }
    ~LocalZone() {
        // A variable that was not set is removed again instead of being left with the test's zone.
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace

// ---- Dates and times -----------------------------------------------------

TEST(DateText, FormatWritesEveryFieldPadded) {
    // The fields run from year down to microsecond. 42917 microseconds must appear as 042917,
    // since %f counts from the left: without the zero it would read as 0.42917 seconds.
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
    EXPECT_EQ(formatDateTime(DateTime{999, 1, 2}, "%Y %y"), "0999 99");
    EXPECT_EQ(formatDateTime(DateTime{2000, 1, 1}, "%f"), "000000");
}

// A space in the form matches any run of white space, letters match in either case, and fields
// without a directive fall back to 1900-01-01 00:00:00. Two-digit years turn at 69: 68 is 2068, 69
// is 1969. In "2024511" 51 is no month, so %m takes 5 and leaves 11 for the day; in "1230" with
// "%f0", %f gives back the 0 and reads 123 as 123000 microseconds.
TEST(DateText, ParseAcceptsWhatTheFormAllows) {
    const char* full = "%Y-%m-%d %H:%M:%S";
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

// Covers both the form and the calendar: 1900 is no leap year although 2000 is, seconds stop at
// 59, and the year 0 is refused. "1234" with "%m%d" fails because every split leaves a digit over
// or gives a day past the month's end.
TEST(DateText, ParseRejectsTextOutsideTheFormOrTheCalendar) {
    const char* full = "%Y-%m-%d %H:%M:%S";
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

// A bad format is the caller's mistake and not bad input, so it has a different exception type
// than text that fails to parse.
TEST(DateText, UnsupportedDirectivesAreProgrammingErrors) {
    EXPECT_THROW(formatDateTime(DateTime{}, "%Y-%j"), std::invalid_argument);
    EXPECT_THROW(formatDateTime(DateTime{}, "%Y%"), std::invalid_argument);
    EXPECT_THROW(parseDateTime("2024", "%G"), std::invalid_argument);
}

TEST(DateText, IsoTextShowsTheFractionOnlyWhenThereIsOne) {
    EXPECT_EQ(isoDateTimeText(DateTime{2024, 5, 1, 8, 30, 0}), "2024-05-01 08:30:00");
    EXPECT_EQ(isoDateTimeText(DateTime{2024, 5, 1, 8, 30, 0, 5}), "2024-05-01 08:30:00.000005");
    EXPECT_EQ(isoDateTimeText(DateTime{2025, 3, 7, 9, 5, 3, 42917}, 'T'), "2025-03-07T09:05:03.042917");
    EXPECT_EQ(isoDateTimeText(DateTime{1, 1, 1}), "0001-01-01 00:00:00");
}

// Years reach up to 9999, and a field below its range, such as the hour -1, is as invalid as one
// above it.
TEST(DateText, ValidityFollowsTheCalendar) {
    EXPECT_TRUE(isValidDateTime(DateTime{}));
    EXPECT_TRUE(isValidDateTime(DateTime{9999, 12, 31, 23, 59, 59, 999999}));
    EXPECT_FALSE(isValidDateTime(DateTime{10000, 1, 1}));
    EXPECT_FALSE(isValidDateTime(DateTime{2024, 6, 31}));
    EXPECT_FALSE(isValidDateTime(DateTime{2024, 1, 1, 0, 0, 0, 1000000}));
    EXPECT_FALSE(isValidDateTime(DateTime{2024, 1, 1, -1}));
}

// 2024 has 366 days, so 365 days before January 10, 2025 is January 11, 2024.
TEST(DateArithmetic, ShiftCountsOnTheCalendar) {
    using namespace std::chrono;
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
    EXPECT_THROW(shiftDateTime(DateTime{1, 1, 1}, -microseconds{1}), ConversionError);
    EXPECT_THROW(shiftDateTime(DateTime{9999, 12, 31, 23, 59, 59, 999999}, microseconds{1}), ConversionError);
    // The largest duration must be reported as out of range and not wrap around in the addition.
    EXPECT_THROW(shiftDateTime(DateTime{2024, 1, 1}, microseconds::max()), ConversionError);
    // The starting date is checked too: February 30 is refused although a day could be added to
    // it.
    EXPECT_THROW(shiftDateTime(DateTime{2024, 2, 30}, days{1}), ConversionError);
}

TEST(DateClock, UtcConversionsBothWays) {
    using namespace std::chrono;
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
        // Microseconds convert implicitly because the clock's ticks are at least as fine. With
        // 64-bit nanoseconds it reaches only from about 1677 to 2262, which is why the year 1000
        // fails below.
        const system_clock::time_point point{microseconds{c.microsSinceEpoch}};
        EXPECT_EQ(utcTimePoint(c.utc), point) << isoDateTimeText(c.utc);
        EXPECT_EQ(utcDateTime(point), c.utc) << c.microsSinceEpoch;
    }
    // Fractions below the microsecond are cut toward the past, never rounded.
    EXPECT_EQ(utcDateTime(system_clock::time_point{nanoseconds{999}}), (DateTime{1970, 1, 1}));
    // One nanosecond before the epoch belongs to the microsecond before it; cutting toward zero
    // would give 1970-01-01.
    EXPECT_EQ(utcDateTime(system_clock::time_point{nanoseconds{-1}}), (DateTime{1969, 12, 31, 23, 59, 59, 999999}));
    EXPECT_THROW(utcTimePoint(DateTime{1000, 1, 1}), ConversionError);  // before the clock's range
    EXPECT_THROW(utcTimePoint(DateTime{2023, 2, 29}), ConversionError);
}

TEST(DateClock, LocalConversionsFollowTheZone) {
    using namespace std::chrono;
    // The POSIX rule spells out the zone, so no zone database is needed: one hour ahead of UTC
    // (the sign is reversed), and two from the last Sunday of March to the last Sunday of October.
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const struct {
        DateTime local;
        DateTime utc;
    } cases[] = {
        {{2024, 1, 15, 12, 0, 0, 250}, {2024, 1, 15, 11, 0, 0, 250}},
        {{2024, 7, 1, 12, 0, 0}, {2024, 7, 1, 10, 0, 0}},
        {{2024, 1, 1, 0, 30}, {2023, 12, 31, 23, 30}},
    };
    // The rows stay clear of the hours that a clock change skips or repeats, where a round trip
    // need not return the same local time.
    for (const auto& c : cases) {
        EXPECT_EQ(localTimePoint(c.local), utcTimePoint(c.utc)) << isoDateTimeText(c.local);
        EXPECT_EQ(localDateTime(utcTimePoint(c.utc)), c.local) << isoDateTimeText(c.utc);
    }
    EXPECT_THROW(localTimePoint(DateTime{2024, 4, 31}), ConversionError);
}
