/*
 * Converts between text, JSON values, numbers, calendar times and Base64 under fixed rules.
 * Numbers and dates are read by private functions that report failure as a status or an empty
 * optional; the try functions pass that on as an empty optional, and their counterparts turn it
 * into a ConversionError. Date texts are matched against a compiled form by backtracking and then
 * checked against the calendar, while date arithmetic goes through a count of microseconds. A
 * malformed date form raises std::invalid_argument instead, even from the try function. The code
 * keeps no state of its own beyond constant tables.
 */
#include "valueRules.h"

#include "numberText.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

namespace quorral {

namespace {

// ---- Shared text helpers -------------------------------------------------

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string quoted(std::string_view text) {
    std::string out = "'";
    out += text;
    out += '\'';
    return out;
}

// Reads a run of digits in which single underscores may stand between two
// digits, starting at pos. Appends the digits (without underscores) to
// digits and returns the position after the run; returns pos when no digit
// is there. Returns npos when an underscore is misplaced.
size_t readDigitRun(std::string_view text, size_t pos, std::string& digits) {
    size_t i = pos;
    while (i < text.size()) {
        if (isDigit(text[i])) {
            digits += text[i++];
        } else if (text[i] == '_' && i > pos && i + 1 < text.size() && isDigit(text[i + 1])) {
            // The underscore is passed over without being stored. The condition above demands a
            // digit on either side, so "1_000" yields "1000" and position 5.
            ++i;
        } else {
            break;
        }
    }
    // Stopping at an underscore means it leads, trails or is doubled: "_5", "5_" and "5__0" all
    // give npos. By then digits may hold the characters read before it, so callers must test the
    // returned position as well.
    if (i < text.size() && text[i] == '_') return std::string_view::npos;
    return i;
}

const char* jsonKindName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::array: return "a list";
        case Json::value_t::object: return "an object";
        case Json::value_t::binary: return "binary data";
        default: return "this value";
    }
}

// ---- Whole numbers -------------------------------------------------------

enum class IntegerFailure { none, notANumber, outOfRange };

// Reads an optional sign and a digit run that has to fill the trimmed text: " +1_000 " gives 1000,
// while "- 5", "1.0" and "" are notANumber. The result is written to out only on success.
IntegerFailure integerFromText(std::string_view text, long long& out) {
    std::string_view body = trimBlanks(text);
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    std::string digits;
    const size_t end = readDigitRun(body, 0, digits);
    if (digits.empty() || end != body.size()) return IntegerFailure::notANumber;

    unsigned long long magnitude = 0;
    // The magnitude is gathered unsigned because the negative range reaches one further, to 2^63,
    // which long long cannot hold as a positive number.
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
                 : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    for (char c : digits) {
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, so that magnitude * 10 + digit cannot exceed limit. For a
        // positive number at 922337203685477580, a next digit 7 gives (limit - 7) / 10 =
        // 922337203685477580 and passes; 8 gives 922337203685477579 and is out of range. A
        // negative number, whose limit is one higher, still takes the 8.
        if (magnitude > (limit - digit) / 10) return IntegerFailure::outOfRange;
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        out = magnitude == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
    } else {
        out = static_cast<long long>(magnitude);
    }
    return IntegerFailure::none;
}

// The integer a finite double truncates to, when long long holds it.
std::optional<long long> truncatedInteger(double value) {
    // NaN and the infinities are turned away first, and the range is tested before the cast, since
    // casting a double that does not fit is undefined behaviour. 3.9 gives 3 and -3.9 gives -3.
    if (!std::isfinite(value)) return std::nullopt;
    const double cut = std::trunc(value);
    // -2^63 is exact as a double; 2^63 is the first value beyond the range.
    if (cut < -9223372036854775808.0 || cut >= 9223372036854775808.0) return std::nullopt;
    return static_cast<long long>(cut);
}

// ---- Floating-point numbers ----------------------------------------------

std::optional<double> floatFromText(std::string_view text) {
    // The text is split into digit runs here, so that the sign, underscores and a bare leading or
    // trailing point are settled before std::from_chars sees a plain number. "1_0.5e+2" becomes
    // "10.5e2", ".5" becomes "0.5" and "5." becomes "5".
    std::string_view body = trimBlanks(text);
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity")) {
        const double inf = std::numeric_limits<double>::infinity();
        return negative ? -inf : inf;
    }
    if (equalsIgnoringCase(body, "nan")) {
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
    }

    std::string intDigits;
    std::string fracDigits;
    std::string expDigits;
    size_t pos = readDigitRun(body, 0, intDigits);
    if (pos == std::string_view::npos) return std::nullopt;
    if (pos < body.size() && body[pos] == '.') {
        pos = readDigitRun(body, pos + 1, fracDigits);
        if (pos == std::string_view::npos) return std::nullopt;
    }
    if (intDigits.empty() && fracDigits.empty()) return std::nullopt;
    bool expNegative = false;
    if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
        ++pos;
        if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) {
            expNegative = body[pos] == '-';
            ++pos;
        }
        pos = readDigitRun(body, pos, expDigits);
        if (pos == std::string_view::npos || expDigits.empty()) return std::nullopt;
    }
    if (pos != body.size()) return std::nullopt;

    std::string clean = intDigits.empty() ? "0" : intDigits;
    if (!fracDigits.empty()) clean += "." + fracDigits;
    if (!expDigits.empty()) clean += (expNegative ? "e-" : "e") + expDigits;

    double value = 0.0;
    const auto result = std::from_chars(clean.data(), clean.data() + clean.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // Beyond the double range: decide between overflow and underflow by
        // the position of the first significant digit.
        long long exponent = 0;
        // The cap keeps an exponent of any length from overflowing the counter.
        for (char c : expDigits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (expNegative) exponent = -exponent;
        const size_t firstInt = intDigits.find_first_not_of('0');
        long long magnitude = 0;
        if (firstInt != std::string::npos) {
            // Counts the integer digits from the first significant one: "1e400" gives 400 + 1 =
            // 401, which is positive and so becomes infinity.
            magnitude = exponent + static_cast<long long>(intDigits.size() - firstInt);
        } else {
            const size_t firstFrac = fracDigits.find_first_not_of('0');
            // Zeros after the point lower the magnitude: "0.001e-400" gives -400 - 2 = -402 and
            // becomes zero.
            magnitude = exponent - static_cast<long long>(firstFrac == std::string::npos ? 0 : firstFrac);
        }
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc() || result.ptr != clean.data() + clean.size()) {
        return std::nullopt;
    }
    // The sign goes on last, so "-0" gives -0.0 and "-1e400" gives negative infinity.
    return negative ? -value : value;
}

// ---- Dates and times -----------------------------------------------------

bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must lie in 1 to 12, since it indexes the table; isValidDateTime tests it before
// calling.
int daysInMonth(int year, int month) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[static_cast<size_t>(month - 1)];
}

// Pads with zeros up to width but never shortens, and the minus sign does not count towards width:
// 7 with width 2 gives "07", -5 with width 4 gives "-0005".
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

// Turns the form into a list of items first, so that matching can step back and forth by index. An
// unknown or unfinished directive throws std::invalid_argument, which marks a mistake in the form
// and not in the date text.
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
    // Whether %y was stored after %Y; when a form has both, the later one decides the year.
    bool shortYearLast = false;
};

// The blank skipped here is the one in a day such as " 5", which reads as 5. fieldCandidates has
// already checked that the other characters are digits, and with at most six of them the value
// fits an int.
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
    std::array<size_t, 6> lengths{};
    size_t count = 0;
    void add(size_t length) { lengths[count++] = length; }
};

// Looks only at the characters from pos on and offers the lengths that fit the field, without
// regard to the items that follow. In "131" a month offers only length 1, because 13 is no month,
// which leaves "31" for a day.
Candidates fieldCandidates(DateToken token, std::string_view text, size_t pos) {
    Candidates out;
    const size_t left = text.size() - pos;
    // Past the end of the text these become NUL, which none of the ranges below accepts, so the
    // cases that look at one or two characters need no length checks of their own.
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
            if ((a == '1' && b >= '0' && b <= '2') || (a == '0' && b >= '1' && b <= '9')) out.add(2);
            if (a >= '1' && a <= '9') out.add(1);
            break;
        case DateToken::day:  // 3[01] | [12]\d | 0[1-9] | [1-9] | " "[1-9]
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
            // 60 and 61 fit the form here but fail isValidDateTime later, so such a text ends as a
            // calendar failure, not a form failure.
            if ((a == '6' && (b == '0' || b == '1')) || (a >= '0' && a <= '5' && digitB)) out.add(2);
            if (digitA) out.add(1);
            break;
        case DateToken::fraction: {  // one to six digits, as many as there are
            size_t run = 0;
            while (run < 6 && run < left && isDigit(text[pos + run])) ++run;
            for (size_t n = run; n >= 1; --n) out.add(n);
            break;
        }
        case DateToken::literal:
        case DateToken::space:
            break;
    }
    return out;
}

// Overwrites whatever an earlier attempt stored, so stepping back needs no undo: the items after
// the retried one are stored again on the way to a match. After a failed match the fields hold
// leftovers.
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
            // Scales to microseconds by the number of digits read: "25" is 25 with length 2, so
            // four factors of ten make 250000.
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
        if (c != item.literal && lowerAscii(c) != lowerAscii(item.literal)) return false;
        return matchDate(items, index + 1, text, pos + 1, fields, end);
    }
    if (item.token == DateToken::space) {
        size_t run = 0;
        while (pos + run < text.size() && isDateSpace(text[pos + run])) ++run;
        // The longest run is tried first and given back one character at a time when the rest does
        // not fit; a text without white space at this point is a mismatch.
        for (size_t n = run; n >= 1; --n) {
            if (matchDate(items, index + 1, text, pos + n, fields, end)) return true;
        }
        return false;
    }
    const Candidates candidates = fieldCandidates(item.token, text, pos);
    // For example, "11" against %m%d first takes month 11, finds no text left for the day, comes
    // back here and takes month 1, then day 1.
    for (size_t i = 0; i < candidates.count; ++i) {
        const size_t length = candidates.lengths[i];
        storeField(item.token, text, pos, length, fields);
        if (matchDate(items, index + 1, text, pos + length, fields, end)) return true;
    }
    return false;
}

enum class DateFailure { none, form, calendar };

// Works in a fixed order: compile the form, match, settle the year, check the calendar. A form
// failure leaves out untouched, but a calendar failure has already filled it, so callers use it
// only when the result is none.
DateFailure dateFromText(std::string_view text, std::string_view format, DateTime& out) {
    const std::vector<DateFormatItem> items = compileDateFormat(format);
    DateFields fields;
    size_t end = 0;
    if (!matchDate(items, 0, text, 0, fields, end) || end != text.size()) return DateFailure::form;
    // Two-digit years split at 68: 68 becomes 2068 and 69 becomes 1969. This has to come before
    // the calendar check, because whether 29 February exists depends on the full year.
    if (fields.shortYearLast) fields.year = fields.shortYear <= 68 ? 2000 + fields.shortYear : 1900 + fields.shortYear;
    out = fields;
    return isValidDateTime(out) ? DateFailure::none : DateFailure::calendar;
}

using Microseconds = std::chrono::microseconds;
using MicroTime = std::chrono::sys_time<Microseconds>;

// The date and time read as if it were UTC: the calendar count that naive
// date arithmetic works on.
MicroTime calendarTime(const DateTime& value) {
    using namespace std::chrono;
    // The casts and the day count assume a real date, so callers run requireValid first.
    const sys_days date{year_month_day{year{value.year}, month{static_cast<unsigned>(value.month)},
                                       day{static_cast<unsigned>(value.day)}}};
    return MicroTime{date} + hours{value.hour} + minutes{value.minute} + seconds{value.second} +
           Microseconds{value.microsecond};
}

DateTime fromCalendarTime(MicroTime point) {
    using namespace std::chrono;
    // Rounding down, not towards zero, keeps the time of day from going negative before 1970: one
    // microsecond before the epoch is 31 December 1969, 23:59:59.999999.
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
    // The clock's limits are rounded inwards to whole microseconds, ceil for the lowest and floor
    // for the highest, so the cast below cannot overflow. Where the clock counts nanoseconds in 64
    // bits, that leaves roughly the years 1677 to 2262, far fewer than isValidDateTime accepts.
    const MicroTime lowest = std::chrono::ceil<Microseconds>(system_clock::time_point::min());
    const MicroTime highest = std::chrono::floor<Microseconds>(system_clock::time_point::max());
    if (point < lowest || point > highest) {
        throw ConversionError("date and time outside the clock's range: " + isoDateTimeText(value));
    }
    return std::chrono::time_point_cast<system_clock::duration>(point);
}

// ---- Base64 --------------------------------------------------------------

constexpr unsigned char kNotBase64 = 0xff;

// Maps a character's byte to its six-bit value at compile time, from 'A' as 0 to '/' as 63. The
// other bytes keep kNotBase64, which no six-bit value can equal.
constexpr std::array<unsigned char, 256> makeBase64Table() {
    std::array<unsigned char, 256> table{};
    for (auto& entry : table) entry = kNotBase64;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    return table;
}

constexpr std::array<unsigned char, 256> kBase64Table = makeBase64Table();

}  // namespace

// ---- Truth ---------------------------------------------------------------

bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;  // NaN is true
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !value.empty();
    }
    return false;
}

// ---- Whole numbers -------------------------------------------------------

std::optional<long long> tryParseInteger(std::string_view text) {
    long long value = 0;
    if (integerFromText(text, value) != IntegerFailure::none) return std::nullopt;
    return value;
}

long long parseInteger(std::string_view text) {
    long long value = 0;
    // Range and form failures get different messages; both quote the text as it came, blanks
    // included.
    switch (integerFromText(text, value)) {
        case IntegerFailure::none: return value;
        case IntegerFailure::outOfRange: throw ConversionError("whole number out of range: " + quoted(text));
        case IntegerFailure::notANumber: break;
    }
    throw ConversionError("not a whole number: " + quoted(text));
}

// Floating values are truncated, but text must spell a whole number: 3.9 gives 3 while "3.9" gives
// nothing. Null, lists, objects and binary data have no integer.
std::optional<long long> tryToInteger(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto n = value.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
            return static_cast<long long>(n);
        }
        case Json::value_t::number_float:
            return truncatedInteger(value.get<double>());
        case Json::value_t::string:
            return tryParseInteger(value.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

// Text goes to parseInteger for its more exact messages. Unsigned and floating values fail only
// when they do not fit or are not finite, so their message shows the value, where jsonKindName
// would say just "this value". Booleans and signed values always convert, which leaves the last
// message to the remaining kinds.
long long toInteger(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return parseInteger(value.get_ref<const std::string&>());
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            if (auto n = tryToInteger(value)) return *n;
            throw ConversionError("cannot convert " + valueText(value) + " to a whole number");
        default:
            if (auto n = tryToInteger(value)) return *n;
            throw ConversionError(std::string("cannot convert ") + jsonKindName(value) + " to a whole number");
    }
}

// ---- Floating-point numbers ----------------------------------------------

std::optional<double> tryParseFloat(std::string_view text) {
    return floatFromText(text);
}

double parseFloat(std::string_view text) {
    if (auto value = floatFromText(text)) return *value;
    throw ConversionError("not a number: " + quoted(text));
}

// Whole numbers beyond 2^53 may be rounded to a nearby double. Text follows the rules of
// floatFromText, so "1_000", "inf" and "nan" are accepted.
std::optional<double> tryToFloat(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::number_integer:
            return static_cast<double>(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return static_cast<double>(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return value.get<double>();
        case Json::value_t::string:
            return floatFromText(value.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

double toFloat(const Json& value) {
    if (value.is_string()) return parseFloat(value.get_ref<const std::string&>());
    if (auto n = tryToFloat(value)) return *n;
    throw ConversionError(std::string("cannot convert ") + jsonKindName(value) + " to a number");
}

// ---- Text of values in messages ------------------------------------------

std::string valueText(const Json& value, ContainerText containerText) {
    // Scalars are spelled out here; lists, objects and binary data leave the switch for
    // containerText, or for JSON text when no such function was given. Strings come out bare,
    // without quotes.
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "None";
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return floatText(value.get<double>());
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            break;
    }
    return containerText ? containerText(value) : value.dump();
}

std::string valueText(double value) {
    return floatText(value);
}

std::string valueText(std::nullptr_t) {
    return "None";
}

std::string valueText(std::string_view text) {
    return std::string(text);
}

std::string valueText(const std::string& text) {
    return text;
}

std::string valueText(const char* text) {
    // A null pointer must not reach the std::string constructor, so it gets the same text as a
    // JSON null.
    return text ? std::string(text) : std::string("None");
}

// ---- Dates and times -----------------------------------------------------

bool isValidDateTime(const DateTime& value) {
    // The order matters: month is checked before daysInMonth uses it as an index, and && stops at
    // the first failure. Second 60 is refused, and 29 February passes only in leap years.
    return value.year >= 1 && value.year <= 9999 && value.month >= 1 && value.month <= 12 && value.day >= 1 &&
           value.day <= daysInMonth(value.year, value.month) && value.hour >= 0 && value.hour <= 23 &&
           value.minute >= 0 && value.minute <= 59 && value.second >= 0 && value.second <= 59 &&
           value.microsecond >= 0 && value.microsecond <= 999'999;
}

// Writes the fields without checking them, so an impossible date can still be printed. The
// directives are those that compileDateFormat knows; a directive added to one switch but not the
// other could be written but not read back, or the reverse.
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
            // Keeps the result in 0 to 99 for negative years too: -5 % 100 is -5, and adding 100
            // makes it 95.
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

std::optional<DateTime> tryParseDateTime(std::string_view text, std::string_view format) {
    DateTime value;
    if (dateFromText(text, format, value) != DateFailure::none) return std::nullopt;
    return value;
}

DateTime parseDateTime(std::string_view text, std::string_view format) {
    DateTime value;
    // The two messages tell apart "2023-02-30", which fits %Y-%m-%d but is no date, and
    // "2023/02/01", which does not fit that form.
    switch (dateFromText(text, format, value)) {
        case DateFailure::none: return value;
        case DateFailure::calendar:
            throw ConversionError("date text " + quoted(text) + " names no real date and time");
        case DateFailure::form: break;
    }
    throw ConversionError("date text " + quoted(text) + " does not fit the form " + quoted(format));
}

std::string isoDateTimeText(const DateTime& value, char separator) {
    std::string out;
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
    if (delta.count() > kSpan || delta.count() < -kSpan) throw ConversionError("date and time shifted out of range");
    // Both terms are bounded by now, so the sum fits 64 bits and the resulting year stays inside
    // what std::chrono::year can hold; the limits of 1 and 9999 are tested on the result.
    const MicroTime shifted = calendarTime(value) + delta;
    const DateTime result = fromCalendarTime(shifted);
    if (result.year < 1 || result.year > 9999) throw ConversionError("date and time shifted out of range");
    return result;
}

DateTime localDateTime(std::chrono::system_clock::time_point point) {
    using namespace std::chrono;
    // Rounding down in both steps keeps the remainder in 0 to 999999 for times before 1970: -1
    // microsecond gives second -1 and remainder 999999.
    const auto micros = floor<Microseconds>(point.time_since_epoch());
    const auto secs = floor<seconds>(micros);
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local{};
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
    // mktime would carry impossible fields over, turning 31 April into 1 May, so they are refused
    // first.
    requireValid(value);
    std::tm local{};
    local.tm_year = value.year - 1900;
    local.tm_mon = value.month - 1;
    local.tm_mday = value.day;
    local.tm_hour = value.hour;
    local.tm_min = value.minute;
    local.tm_sec = value.second;
    // -1 leaves it to the system's zone rules whether daylight saving time applies at that moment.
    local.tm_isdst = -1;
    local.tm_wday = -1;  // mktime sets it on success; (time_t)-1 alone is a valid time
    const std::time_t t = std::mktime(&local);
    if (local.tm_wday < 0) throw ConversionError("local time outside the system's range: " + isoDateTimeText(value));
    const MicroTime point = MicroTime{std::chrono::seconds{t}} + Microseconds{value.microsecond};
    return toSystemClock(point, value);
}

std::chrono::system_clock::time_point utcTimePoint(const DateTime& value) {
    requireValid(value);
    return toSystemClock(calendarTime(value), value);
}

// ---- Base64 --------------------------------------------------------------

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    // EVP_EncodeBlock takes an int length and ends its output with a NUL:
    // encode whole groups of three bytes a piece at a time, straight into
    // the result, which has room for the last NUL.
    const size_t length = (bytes.size() + 2) / 3 * 4;
    std::string out(length + 1, '\0');
    // A multiple of three, so no piece but the last can end in "=" padding, and small enough for
    // the int length. Each piece overwrites the NUL left by the one before.
    constexpr size_t kPiece = 3 * 1024 * 1024;
    size_t written = 0;
    for (size_t done = 0; done < bytes.size();) {
        const size_t n = std::min(kPiece, bytes.size() - done);
        written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                       bytes.data() + done, static_cast<int>(n)));
        done += n;
    }
    // Cuts off the final NUL; empty input skips the loop and gives empty text.
    out.resize(written);
    return out;
}

std::string base64Encode(std::string_view bytes) {
    return base64Encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Gathers six bits per character and emits a byte as soon as eight are there. "TWE=" reads as 19,
// 22 and 4: first 19 << 2 | 22 >> 4 = 77, then, with 6 left over, 6 << 4 | 4 >> 2 = 97, and the
// "=" completes the group.
std::vector<std::uint8_t> base64Decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    int groupLength = 0;  // characters of the alphabet in the current group of four
    int pads = 0;         // "=" seen since the last character of the alphabet
    unsigned bits = 0;
    // Checked over the whole text before decoding, so such a character is an error even after the
    // padding. Other characters outside the alphabet, line ends among them, are skipped.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        throw ConversionError("Base64 text holds a character beyond ASCII");
    }
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '=') {
            // Padding ends the decoding once the group counts four places, and text after it is
            // ignored: "TQ==" counts 2 + 2. With fewer than two characters in the group the "=" is
            // skipped and not counted, since the group has given no byte yet.
            if (groupLength >= 2 && groupLength + ++pads >= 4) return out;
            continue;
        }
        const unsigned char sextet = kBase64Table[c];
        if (sextet == kNotBase64) continue;
        // A character of the alphabet after too few "=" cancels them and carries the group on.
        pads = 0;
        switch (groupLength) {
            case 0:
                bits = sextet;
                groupLength = 1;
                break;
            case 1:
                out.push_back(static_cast<std::uint8_t>((bits << 2) | (sextet >> 4)));
                bits = sextet & 0x0f;
                groupLength = 2;
                break;
            case 2:
                out.push_back(static_cast<std::uint8_t>((bits << 4) | (sextet >> 2)));
                bits = sextet & 0x03;
                groupLength = 3;
                break;
            default:
                out.push_back(static_cast<std::uint8_t>((bits << 6) | sextet));
                bits = 0;
                groupLength = 0;
                break;
        }
    }
    // Text that ends inside a group without enough padding is refused: "TQ" and "TQ=" both throw.
    if (groupLength != 0) throw ConversionError("Base64 text ends in an incomplete group");
    return out;
}

// ---- Rounding ------------------------------------------------------------

double roundHalfEven(double x, int ndigits) {
    // Beyond 323 places every double is already exact; beyond 308 places to
    // the left every double rounds to zero.
    constexpr int kMostPlaces = 323;
    constexpr int kMostTens = 308;
    // Returns NaN, the infinities and both zeros unchanged, and bounds ndigits so that the fixed
    // notation below fits its buffer.
    if (!std::isfinite(x) || x == 0.0 || ndigits > kMostPlaces) return x;
    // The product is a zero with the sign of x. Returning here also means that negating ndigits
    // further down cannot overflow.
    if (ndigits < -kMostTens) return 0.0 * x;

    if (ndigits >= 0) {
        // Fixed notation with a precision is correctly rounded from the
        // exact binary value, an exact half going to the even digit.
        char text[700];
        // A sign, up to 309 digits, a point and 323 places come to 634 characters, which text
        // holds. 2.5 to 0 places gives "2"; 2.675 to 2 places gives "2.67", because the stored
        // value lies just below the half.
        const auto written = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, ndigits);
        double result = 0.0;
        std::from_chars(text, written.ptr, result);
        return result;
    }

    // To tens, hundreds, ...: round the exact decimal digits of the integer
    // part; a fraction only matters to break what would otherwise be a tie.
    const double whole = std::trunc(std::fabs(x));
    const bool hasFraction = whole != std::fabs(x);
    char text[400];
    const auto written = std::to_chars(text, text + sizeof text, whole, std::chars_format::fixed, 0);
    const std::string digits(text, written.ptr);
    const size_t places = static_cast<size_t>(-ndigits);

    std::string kept;
    if (digits.size() >= places) {
        // Splits the digits at the rounding place: 250 with places 2 gives kept "2" and dropped
        // "50". With as many digits as places, kept is empty and stands for 0.
        kept = digits.substr(0, digits.size() - places);
        const std::string_view dropped = std::string_view(digits).substr(digits.size() - places);
        bool up = false;
        if (dropped.front() > '5') {
            up = true;
        } else if (dropped.front() == '5') {
            const bool restZero = dropped.find_first_not_of('0', 1) == std::string_view::npos;
            // Anything beyond the 5 puts the value above the half: 250.5 to hundreds goes up to
            // 300.
            if (!restZero || hasFraction) {
                up = true;
            } else {
                const int last = kept.empty() ? 0 : kept.back() - '0';
                // An exact tie goes to the even digit: 250 keeps its 2, while 350 turns 3 into 4.
                up = last % 2 == 1;
            }
        }
        if (kept.empty()) kept = "0";
        if (up) {
            // Carries through trailing nines: "99" becomes "00", and with no digit left to raise,
            // a 1 in front makes it "100".
            size_t i = kept.size();
            while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
            if (i == 0) {
                kept.insert(kept.begin(), '1');
            } else {
                ++kept[i - 1];
            }
        }
    } else {
        kept = "0";  // the whole value lies below half of the unit
    }

    // Parsing "4e2" yields the double nearest to 400 in one rounding, whereas multiplying by a
    // computed power of ten could add an error of its own.
    const std::string scaled = kept + "e" + std::to_string(places);
    double result = 0.0;
    const auto parsed = std::from_chars(scaled.data(), scaled.data() + scaled.size(), result);
    // Rounding up can leave the double range: 1.7e308 with ndigits -308 becomes "2e308".
    if (parsed.ec == std::errc::result_out_of_range || std::isinf(result)) {
        throw ConversionError("rounded value too large to represent");
    }
    // The digits came from the absolute value, so the sign is put back here, on a zero as well: -4
    // to tens gives -0.0.
    return std::copysign(result, x);
}

}  // namespace quorral
