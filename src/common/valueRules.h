#pragma once
// The value rules shared by every part of the gateway: when a JSON value
// counts as true, how values become whole numbers, floating-point numbers
// and message text, how dates are written and read, Base64, and decimal
// rounding.
#include "json.h"

#include <chrono>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

// A value that cannot be converted: a text that is no number, a date text
// outside its form, Base64 with an incomplete last group, a JSON value of
// the wrong kind. what() explains the failure and quotes the value.
class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- Truth ---------------------------------------------------------------

// Whether a value counts as true where a parameter or a flag is tested:
// null, false, 0, 0.0 (also -0.0), the empty text, the empty list and the
// empty object are false; everything else is true (the text "false", NaN
// and the text "0" among them).
bool truthy(const Json& value);

// ---- Whole numbers -------------------------------------------------------

// A text read as a decimal whole number: white space (blank, tab, line feed,
// vertical tab, form feed, carriage return) allowed around it, an optional
// sign, then decimal digits; single underscores may stand between digits
// ("1_000"). Leading zeros are allowed. Anything else fails, as does a
// number outside the range of long long.
long long parseInteger(std::string_view text);
std::optional<long long> tryParseInteger(std::string_view text);

// A JSON value as a whole number: an integer as it is, a floating-point
// number cut toward zero (12.9 gives 12, -12.9 gives -12), true 1 and false
// 0, a text read with parseInteger. Null, lists, objects, NaN, infinities
// and numbers outside the range of long long fail.
long long toInteger(const Json& value);
std::optional<long long> tryToInteger(const Json& value);

// ---- Floating-point numbers ----------------------------------------------

// A text read as a decimal floating-point number: white space allowed around
// it; an optional sign; digits with at least one digit before or after an
// optional decimal point (".5" and "5." are numbers), single underscores
// allowed between digits; an optional exponent (e or E, optional sign,
// digits). The words inf, infinity and nan in any letter case, with an
// optional sign, give the special values. Magnitudes beyond the double range
// give an infinity, tiny ones zero. Anything else fails: the empty text, a
// lone sign, a decimal comma, hexadecimal notation, trailing characters.
double parseFloat(std::string_view text);
std::optional<double> tryParseFloat(std::string_view text);

// A JSON value as a double: a number as it is (an integer becomes the equal
// double), true 1.0 and false 0.0, a text read with parseFloat. Null, lists
// and objects fail.
double toFloat(const Json& value);
std::optional<double> tryToFloat(const Json& value);

// ---- Text of values in messages ------------------------------------------

// Writes a list or an object inside a message.
using ContainerText = std::string (*)(const Json&);

// The text form of a value inside a log line or a message: a text as it is
// (no quotes), an integer in decimal, a floating-point number as floatText
// ("5.0", "1e-05"), a truth value as "True" or "False", null as "None".
// Lists and objects are written by containerText; without one, as compact
// JSON.
std::string valueText(const Json& value, ContainerText containerText = nullptr);
std::string valueText(double value);
std::string valueText(std::nullptr_t);
std::string valueText(std::string_view text);
std::string valueText(const std::string& text);
std::string valueText(const char* text);

template <std::integral T>
std::string valueText(T value) {
    if constexpr (std::same_as<T, bool>) {
        return value ? "True" : "False";
    } else {
        return std::to_string(value);
    }
}

// ---- Dates and times -----------------------------------------------------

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

// ---- Base64 --------------------------------------------------------------

// Base64 in the standard alphabet ("+" and "/"), the last group filled up
// with "=", no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// Lenient Base64 decoding in the standard alphabet:
// - characters outside the alphabet (line breaks, blanks, "-", ...) are
//   skipped;
// - an "=" counts only once a group holds two or three characters; decoding
//   ends at the "=" that completes a group of four, and whatever follows is
//   ignored; an "=" earlier in a group is skipped;
// - a last group left incomplete (fewer than four characters with its "=")
//   fails, as does a text holding a character beyond ASCII.
// Failures throw ConversionError.
std::vector<std::uint8_t> base64Decode(std::string_view text);

// ---- Rounding ------------------------------------------------------------

// x rounded to ndigits decimal places (to tens, hundreds, ... for negative
// ndigits), computed on the exact binary value of x: 2.675 is stored a
// little below 2.675 and gives 2.67. An exact half goes to the even digit
// (0.125 gives 0.12, 2.5 gives 2.0). NaN, infinities and zeros come back
// unchanged, and the sign of a result that rounds to zero is kept (-0.4
// gives -0.0). A result too large for a double throws ConversionError.
double roundHalfEven(double x, int ndigits = 0);

}  // namespace quorral
