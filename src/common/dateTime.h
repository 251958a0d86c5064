#pragma once
// Calendar dates and times of day: written and read in date forms, shifted
// on the calendar, and turned into and out of points in time.
#include "common/conversionError.h"

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace quorral {

// A calendar date and time of day without a time zone, to the microsecond.
// The defaults are the fields a date form fills when its text names none of
// them: 1900-01-01 00:00:00.
struct DateTime {
    int year = 1900;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;

    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Whether the fields name a real time: year 1 to 9999, month 1 to 12, a day
// that exists in that month, hour 0 to 23, minute and second 0 to 59,
// microsecond 0 to 999999.
bool isValidDateTime(const DateTime& value);

// Writes value in a date form. The form is literal text with these fields:
// %Y the year in four digits, %y the year's last two digits, %m month, %d
// day, %H hour (24-hour clock), %M minute and %S second in two digits each,
// %f the microseconds in six digits, %% a percent sign. Any other directive
// throws std::invalid_argument.
std::string formatDateTime(const DateTime& value, std::string_view format);

// Reads a text in a date form (directives as for formatDateTime). The whole
// text must fit the form:
// - %Y exactly four digits; %y two digits (69 to 99 give 1969 to 1999, 00
//   to 68 give 2000 to 2068);
// - %m, %d, %H, %M and %S one or two digits (%d also a blank and one
//   digit); %f one to six digits, the fraction of a second ("5" is 500000
//   microseconds);
// - a run of white space in the form matches one or more white-space
//   characters in the text; letters match in either case; every other
//   character matches itself.
// Fields that the form leaves out keep the DateTime defaults. Text that does
// not fit, or that names no real time (2023-02-30, second 60, year 0),
// throws ConversionError; an unknown directive in the form throws
// std::invalid_argument.
DateTime parseDateTime(std::string_view text, std::string_view format);
std::optional<DateTime> tryParseDateTime(std::string_view text, std::string_view format);

// "YYYY-MM-DD HH:MM:SS" with separator between date and time, followed by
// "." and six digits of microseconds only when the microseconds are not 0.
std::string isoDateTimeText(const DateTime& value, char separator = ' ');

// The wall-clock date and time delta later (earlier for a negative delta),
// counted on the calendar alone: no time zone or daylight-saving change
// enters. A result outside the years 1 to 9999 throws ConversionError, as
// does an invalid value.
DateTime shiftDateTime(const DateTime& value, std::chrono::microseconds delta);

// A point in time as local or UTC date and time, the fraction of a second
// cut (never rounded) to the microsecond.
DateTime localDateTime(std::chrono::system_clock::time_point point);
DateTime utcDateTime(std::chrono::system_clock::time_point point);

// The local date and time now.
DateTime nowLocal();

// The point in time of a local or UTC date and time. Local time follows the
// system's zone rules; a local time that occurs twice or not at all is
// resolved as the C library's mktime does. An invalid value, or one outside
// the range of system_clock, throws ConversionError.
std::chrono::system_clock::time_point localTimePoint(const DateTime& value);
std::chrono::system_clock::time_point utcTimePoint(const DateTime& value);

}  // namespace quorral
