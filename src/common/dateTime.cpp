/*
 * Turns calendar fields into text and points in time, and back. To read a text, the form is
 * compiled into a list of items, the items are matched with backtracking, a two-digit year is
 * widened, and the calendar check comes last; writing walks the form directly. Shifts and UTC
 * conversions go through a count of microseconds, while local time goes through the C library and
 * so depends on the process's time zone. Reading accepts some field values that the calendar check
 * then refuses, so the two failures are reported separately.
 */
#include "common/dateTime.h"

#include "common/conversionError.h"
#include "common/valueReading.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace quorral {

using valueReading::isBlank;
using valueReading::isDigit;
using valueReading::lowerAscii;
using valueReading::quoted;

namespace {

// Century years are leap years only when 400 divides them: 2000 is one, 1900 is not.
bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must already be known to lie in 1 to 12, because it indexes the table unchecked.
int daysInMonth(int year, int month) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[static_cast<size_t>(month - 1)];
}

// The width is a minimum for the digits and does not count the sign: -5 at width 2 gives "-05",
// and a longer number is written in full. Negative values can arrive here because the writers do
// not validate their input.
void appendPadded(std::string& out, long long value, int width) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (value < 0) out += '-';
    if (static_cast<int>(digits.size()) < width) out.append(static_cast<size_t>(width) - digits.size(), '0');
    out += digits;
}

enum class DateToken { literal, space, year4, year2, month, day, hour, minute, second, fraction };

struct DateFormatItem {
    DateToken token;
    char literal = 0;
};

bool isDateSpace(char c) {
    // White space as the date forms match it: the ASCII blanks and the
    // information separators 0x1C to 0x1F.
    return isBlank(c) || (c >= '\x1c' && c <= '\x1f');
}

// A faulty form throws here, before the text is looked at, so it is reported even when the text
// would not have matched.
std::vector<DateFormatItem> compileDateFormat(std::string_view format) {
    std::vector<DateFormatItem> items;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '%') {
            if (i + 1 == format.size()) throw std::invalid_argument("lone % at the end of date form '" + std::string(format) + "'");
            const char d = format[++i];
            switch (d) {
                case 'Y': items.push_back({DateToken::year4}); break;
                case 'y': items.push_back({DateToken::year2}); break;
                case 'm': items.push_back({DateToken::month}); break;
                case 'd': items.push_back({DateToken::day}); break;
                case 'H': items.push_back({DateToken::hour}); break;
                case 'M': items.push_back({DateToken::minute}); break;
                case 'S': items.push_back({DateToken::second}); break;
                case 'f': items.push_back({DateToken::fraction}); break;
                case '%': items.push_back({DateToken::literal, '%'}); break;
                default:
                    throw std::invalid_argument(std::string("unsupported directive %") + d + " in date form '" +
                                                std::string(format) + "'");
            }
        } else if (isBlank(c)) {
            while (i + 1 < format.size() && isBlank(format[i + 1])) ++i;
            // A run of blanks becomes a single item. One item per blank would demand at least as
            // many blanks in the text as the form has.
            items.push_back({DateToken::space});
        } else {
            items.push_back({DateToken::literal, c});
        }
    }
    return items;
}

// The fields read from a date text, before the calendar check.
struct DateFields : DateTime {
    int shortYear = -1;  // set by %y
    // Tells which of %Y and %y came last in the form, since that one decides the year: "%Y %y"
    // reads "1999 05" as 2005, while "%y %Y" reads "05 1999" as 1999.
    bool shortYearLast = false;
};

// Expects digits, apart from the blank that may lead a day: " 5" gives 5. Fields are at most six
// characters long, so the value cannot overflow.
int digitsValue(std::string_view text, size_t pos, size_t count) {
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (text[i] != ' ') value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The lengths that a field may take at pos, in the order in which they are
// tried: the longer reading first, then the shorter one.
struct Candidates {
    // Six slots are enough for the fraction, which has the most readings (lengths 6 down to 1).
    // add() does not check the bound, so a field with more readings needs a larger array.
    std::array<size_t, 6> lengths{};
    size_t count = 0;
    void add(size_t length) { lengths[count++] = length; }
};

// Looks at the characters from pos on and returns lengths without storing anything; a count of 0
// means the field cannot start here. pos may equal the text's size, but must not exceed it, or the
// subtraction below would wrap.
Candidates fieldCandidates(DateToken token, std::string_view text, size_t pos) {
    Candidates out;
    const size_t left = text.size() - pos;
    // Past the end of the text the characters read as '\0', which lies in none of the ranges
    // below, so a missing second character rules out the two-character readings.
    const char a = left >= 1 ? text[pos] : '\0';
    const char b = left >= 2 ? text[pos + 1] : '\0';
    const bool digitA = isDigit(a);
    const bool digitB = isDigit(b);
    switch (token) {
        case DateToken::year4:
            if (left >= 4 && std::all_of(text.begin() + static_cast<long>(pos), text.begin() + static_cast<long>(pos + 4), isDigit))
                out.add(4);
            break;
        case DateToken::year2:
            if (digitA && digitB) out.add(2);
            break;
        case DateToken::month:  // 1[0-2] | 0[1-9] | [1-9]
            // For "13" the two-digit reading is refused and month 1 remains, leaving the "3" to
            // the next item: "%m%d" reads "130" as 30 January.
            if ((a == '1' && b >= '0' && b <= '2') || (a == '0' && b >= '1' && b <= '9')) out.add(2);
            if (a >= '1' && a <= '9') out.add(1);
            break;
        case DateToken::day:  // 3[01] | [12]\d | 0[1-9] | [1-9] | " "[1-9]
            // Days up to 31 pass whatever the month is; 30 February is caught later by the
            // calendar check.
            if ((a == '3' && (b == '0' || b == '1')) || ((a == '1' || a == '2') && digitB) || (a == '0' && b >= '1' && b <= '9'))
                out.add(2);
            if (a >= '1' && a <= '9') out.add(1);
            if (a == ' ' && b >= '1' && b <= '9') out.add(2);
            break;
        case DateToken::hour:  // 2[0-3] | [0-1]\d | \d
            if ((a == '2' && b >= '0' && b <= '3') || ((a == '0' || a == '1') && digitB)) out.add(2);
            if (digitA) out.add(1);
            break;
        case DateToken::minute:  // [0-5]\d | \d
            if (a >= '0' && a <= '5' && digitB) out.add(2);
            if (digitA) out.add(1);
            break;
        case DateToken::second:  // 6[0-1] | [0-5]\d | \d
            // 60 and 61 fit the form but fail the calendar check, so "12:30:60" is reported as no
            // real time and not as a text of the wrong form.
            if ((a == '6' && (b == '0' || b == '1')) || (a >= '0' && a <= '5' && digitB)) out.add(2);
            if (digitA) out.add(1);
            break;
        case DateToken::fraction: {  // one to six digits, as many as there are
            size_t run = 0;
            while (run < 6 && run < left && isDigit(text[pos + run])) ++run;
            // Without a digit the run is 0, the loop adds nothing and the field does not match.
            for (size_t n = run; n >= 1; --n) out.add(n);
            break;
        }
        // matchDate handles these two itself before it asks for candidates.
        case DateToken::literal:
        case DateToken::space:
            break;
    }
    return out;
}

// Overwrites what an abandoned reading stored. Nothing has to be undone on backtracking, because
// the winning path passes through the same items and stores each of their fields again.
void storeField(DateToken token, std::string_view text, size_t pos, size_t length, DateFields& fields) {
    const int value = digitsValue(text, pos, length);
    switch (token) {
        case DateToken::year4: fields.year = value; fields.shortYearLast = false; break;
        case DateToken::year2: fields.shortYear = value; fields.shortYearLast = true; break;
        case DateToken::month: fields.month = value; break;
        case DateToken::day: fields.day = value; break;
        case DateToken::hour: fields.hour = value; break;
        case DateToken::minute: fields.minute = value; break;
        case DateToken::second: fields.second = value; break;
        case DateToken::fraction: {
            int scaled = value;
            // Scales the digits to microseconds by their count: "25" has two digits, so 25 is
            // multiplied by 10 four times and gives 250000.
            for (size_t n = length; n < 6; ++n) scaled *= 10;
            fields.microsecond = scaled;
            break;
        }
        case DateToken::literal:
        case DateToken::space:
            break;
    }
}

// Matches the form from item index on against the text from pos on, trying
// the readings of every field in order and going back to the next reading
// when a later item does not fit. The first complete reading wins; the text
// may go on after it (the caller rejects leftover text). On success the
// fields hold the winning reading and end the position after it.
bool matchDate(const std::vector<DateFormatItem>& items, size_t index, std::string_view text, size_t pos,
               DateFields& fields, size_t& end) {
    if (index == items.size()) {
        end = pos;
        return true;
    }
    const DateFormatItem& item = items[index];
    if (item.token == DateToken::literal) {
        if (pos >= text.size()) return false;
        const char c = text[pos];
        // The exact comparison comes first; the lower-case one lets the "T" of a form match a "t"
        // in the text.
        if (c != item.literal && lowerAscii(c) != lowerAscii(item.literal)) return false;
        return matchDate(items, index + 1, text, pos + 1, fields, end);
    }
    if (item.token == DateToken::space) {
        size_t run = 0;
        while (pos + run < text.size() && isDateSpace(text[pos + run])) ++run;
        // Takes the longest run first and then gives characters back one at a time, since a later
        // item may itself begin with a blank, as a day can. At least one is needed: a run of 0
        // skips the loop.
        for (size_t n = run; n >= 1; --n) {
            if (matchDate(items, index + 1, text, pos + n, fields, end)) return true;
        }
        return false;
    }
    const Candidates candidates = fieldCandidates(item.token, text, pos);
    for (size_t i = 0; i < candidates.count; ++i) {
        const size_t length = candidates.lengths[i];
        storeField(item.token, text, pos, length, fields);
        // Form "%m%d" on "11": the month first takes "11" and leaves no digit for the day, so the
        // month is read again as "1" and the day gets the other "1", giving 1 January.
        if (matchDate(items, index + 1, text, pos + length, fields, end)) return true;
    }
    return false;
}

enum class DateFailure { none, form, calendar };

// Leaves out untouched when the form does not fit, but has already filled it when the calendar
// check fails, so callers must look at the result before using it.
DateFailure dateFromText(std::string_view text, std::string_view format, DateTime& out) {
    const std::vector<DateFormatItem> items = compileDateFormat(format);
    DateFields fields;
    size_t end = 0;
    // Leftover text is refused after the match has finished; no other reading is then tried to use
    // it up.
    if (!matchDate(items, 0, text, 0, fields, end) || end != text.size()) return DateFailure::form;
    if (fields.shortYearLast) fields.year = fields.shortYear <= 68 ? 2000 + fields.shortYear : 1900 + fields.shortYear;
    // Copies only the DateTime part; the helpers for the two-digit year end here.
    out = fields;
    return isValidDateTime(out) ? DateFailure::none : DateFailure::calendar;
}

using Microseconds = std::chrono::microseconds;
using MicroTime = std::chrono::sys_time<Microseconds>;

// The date and time read as if it were UTC: the calendar count that naive
// date arithmetic works on.
MicroTime calendarTime(const DateTime& value) {
    using namespace std::chrono;
    // Needs valid fields, which its callers ensure with requireValid; the conversion itself does
    // not report a day that the month lacks.
    const sys_days date{year_month_day{year{value.year}, month{static_cast<unsigned>(value.month)},
                                       day{static_cast<unsigned>(value.day)}}};
    return MicroTime{date} + hours{value.hour} + minutes{value.minute} + seconds{value.second} +
           Microseconds{value.microsecond};
}

DateTime fromCalendarTime(MicroTime point) {
    using namespace std::chrono;
    // floor, not truncation, keeps the time of day from going negative before 1970: one
    // microsecond before the epoch becomes 1969-12-31 23:59:59.999999.
    const sys_days date = floor<days>(point);
    const year_month_day ymd{date};
    const hh_mm_ss<Microseconds> time{point - date};
    return DateTime{static_cast<int>(ymd.year()),
                    static_cast<int>(static_cast<unsigned>(ymd.month())),
                    static_cast<int>(static_cast<unsigned>(ymd.day())),
                    static_cast<int>(time.hours().count()),
                    static_cast<int>(time.minutes().count()),
                    static_cast<int>(time.seconds().count()),
                    static_cast<int>(time.subseconds().count())};
}

void requireValid(const DateTime& value) {
    if (!isValidDateTime(value)) throw ConversionError("not a real date and time: " + isoDateTimeText(value));
}

std::chrono::system_clock::time_point toSystemClock(MicroTime point, const DateTime& value) {
    using std::chrono::system_clock;
    // The limits are rounded inwards to whole microseconds and compared before the cast, because
    // the clock may count in finer units and the cast could overflow. With 64-bit nanoseconds the
    // clock ends in the year 2262, so a valid DateTime can still be refused here.
    const MicroTime lowest = std::chrono::ceil<Microseconds>(system_clock::time_point::min());
    const MicroTime highest = std::chrono::floor<Microseconds>(system_clock::time_point::max());
    if (point < lowest || point > highest) {
        throw ConversionError("date and time outside the clock's range: " + isoDateTimeText(value));
    }
    return std::chrono::time_point_cast<system_clock::duration>(point);
}

}  // namespace

bool isValidDateTime(const DateTime& value) {
    // The order matters: the month is checked before daysInMonth uses it as an index, and the &&
    // stops at the first failure.
    return value.year >= 1 && value.year <= 9999 && value.month >= 1 && value.month <= 12 && value.day >= 1 &&
           value.day <= daysInMonth(value.year, value.month) && value.hour >= 0 && value.hour <= 23 &&
           value.minute >= 0 && value.minute <= 59 && value.second >= 0 && value.second <= 59 &&
           value.microsecond >= 0 && value.microsecond <= 999'999;
}

// Writes the fields as they are, without checking that they name a real time. A faulty directive
// throws only when the walk reaches it.
std::string formatDateTime(const DateTime& value, std::string_view format) {
    std::string out;
    out.reserve(format.size() + 16);
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (i + 1 == format.size()) throw std::invalid_argument("lone % at the end of date form '" + std::string(format) + "'");
        const char d = format[++i];
        switch (d) {
            case 'Y': appendPadded(out, value.year, 4); break;
            // Keeps the remainder from going negative: for year -5, -5 % 100 is -5, and adding 100
            // gives 95.
            case 'y': appendPadded(out, ((value.year % 100) + 100) % 100, 2); break;
            case 'm': appendPadded(out, value.month, 2); break;
            case 'd': appendPadded(out, value.day, 2); break;
            case 'H': appendPadded(out, value.hour, 2); break;
            case 'M': appendPadded(out, value.minute, 2); break;
            case 'S': appendPadded(out, value.second, 2); break;
            case 'f': appendPadded(out, value.microsecond, 6); break;
            case '%': out += '%'; break;
            default:
                throw std::invalid_argument(std::string("unsupported directive %") + d + " in date form '" +
                                            std::string(format) + "'");
        }
    }
    return out;
}

// Both kinds of misfit, form and calendar, become nullopt; a faulty form still throws
// std::invalid_argument.
std::optional<DateTime> tryParseDateTime(std::string_view text, std::string_view format) {
    DateTime value;
    if (dateFromText(text, format, value) != DateFailure::none) return std::nullopt;
    return value;
}

// Reads as tryParseDateTime does, but keeps the two failures apart in the message.
DateTime parseDateTime(std::string_view text, std::string_view format) {
    DateTime value;
    switch (dateFromText(text, format, value)) {
        case DateFailure::none: return value;
        case DateFailure::calendar:
            throw ConversionError("date text " + quoted(text) + " names no real date and time");
        case DateFailure::form: break;
    }
    throw ConversionError("date text " + quoted(text) + " does not fit the form " + quoted(format));
}

// Does not validate, because the error messages for invalid values are built with it.
std::string isoDateTimeText(const DateTime& value, char separator) {
    std::string out;
    // 26 is the full length with a four-digit year: 10 for the date, 1 separator, 8 for the time,
    // and 7 for the point and microseconds.
    out.reserve(26);
    appendPadded(out, value.year, 4);
    out += '-';
    appendPadded(out, value.month, 2);
    out += '-';
    appendPadded(out, value.day, 2);
    out += separator;
    appendPadded(out, value.hour, 2);
    out += ':';
    appendPadded(out, value.minute, 2);
    out += ':';
    appendPadded(out, value.second, 2);
    if (value.microsecond != 0) {
        out += '.';
        appendPadded(out, value.microsecond, 6);
    }
    return out;
}

DateTime shiftDateTime(const DateTime& value, std::chrono::microseconds delta) {
    requireValid(value);
    // Years 1 to 9999 span less than 3.2e17 microseconds; a larger shift
    // always leaves them (and is kept away from the arithmetic's limits).
    constexpr long long kSpan = 400'000'000'000'000'000LL;
    // Checked before the addition. The limit is about 12,700 years, so the shifted year also stays
    // within what std::chrono::year can hold, and the year check below sees a true value.
    if (delta.count() > kSpan || delta.count() < -kSpan) throw ConversionError("date and time shifted out of range");
    const MicroTime shifted = calendarTime(value) + delta;
    const DateTime result = fromCalendarTime(shifted);
    if (result.year < 1 || result.year > 9999) throw ConversionError("date and time shifted out of range");
    return result;
}

DateTime localDateTime(std::chrono::system_clock::time_point point) {
    using namespace std::chrono;
    const auto micros = floor<Microseconds>(point.time_since_epoch());
    // Rounding down leaves a fraction of 0 to 999999 microseconds even before 1970: -0.25 s splits
    // into second -1 and 750000 microseconds.
    const auto secs = floor<seconds>(micros);
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local{};
    // localtime_r fills the caller's own struct, so threads do not overwrite each other's result
    // as they could with localtime.
    if (localtime_r(&t, &local) == nullptr) throw ConversionError("time outside the local calendar");
    return DateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min,         local.tm_sec,     static_cast<int>((micros - secs).count())};
}

DateTime utcDateTime(std::chrono::system_clock::time_point point) {
    return fromCalendarTime(std::chrono::floor<Microseconds>(point));
}

DateTime nowLocal() {
    return localDateTime(std::chrono::system_clock::now());
}

std::chrono::system_clock::time_point localTimePoint(const DateTime& value) {
    // Needed before mktime, which would quietly turn 30 February into a day in March instead of
    // failing.
    requireValid(value);
    std::tm local{};
    local.tm_year = value.year - 1900;
    local.tm_mon = value.month - 1;
    local.tm_mday = value.day;
    local.tm_hour = value.hour;
    local.tm_min = value.minute;
    local.tm_sec = value.second;
    // A negative value asks mktime to find out for itself whether daylight-saving time applies.
    local.tm_isdst = -1;
    local.tm_wday = -1;  // mktime sets it on success; (time_t)-1 alone is a valid time
    const std::time_t t = std::mktime(&local);
    if (local.tm_wday < 0) throw ConversionError("local time outside the system's range: " + isoDateTimeText(value));
    // std::tm has no field for fractions, so the microseconds are added after the conversion.
    const MicroTime point = MicroTime{std::chrono::seconds{t}} + Microseconds{value.microsecond};
    return toSystemClock(point, value);
}

std::chrono::system_clock::time_point utcTimePoint(const DateTime& value) {
    requireValid(value);
    return toSystemClock(calendarTime(value), value);
}

}  // namespace quorral
