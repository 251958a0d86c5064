/*
 * Converts text and JSON values to long long, refusing what does not fit instead of wrapping. Text
 * goes through integerFromText, which reports why it failed; the try functions reduce that to an
 * empty optional, while parseInteger picks its message from it. toInteger sends text to
 * parseInteger to keep that distinction and builds on tryToInteger for the other kinds.
 */
#include "common/wholeNumber.h"

#include "common/conversionError.h"
#include "common/valueReading.h"
#include "common/valueText.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace quorral {

using valueReading::jsonKindName;
using valueReading::quoted;
using valueReading::readDigitRun;
using valueReading::trimBlanks;

namespace {

enum class IntegerFailure { none, notANumber, outOfRange };

// Strips blanks and one sign, then collects the digits and accumulates them unsigned. out is
// written only on success.
IntegerFailure integerFromText(std::string_view text, long long& out) {
    std::string_view body = trimBlanks(text);
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    std::string digits;
    const size_t end = readDigitRun(body, 0, digits);
    // The digit run must reach the end of the body, so "12a" and a lone sign are both refused.
    if (digits.empty() || end != body.size()) return IntegerFailure::notANumber;

    unsigned long long magnitude = 0;
    // The negative side reaches one further: 9223372036854775808 is allowed only after a minus.
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
                 : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    for (char c : digits) {
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, so magnitude never passes limit. With the positive limit,
        // 922337203685477580 may take a 7 but not an 8.
        if (magnitude > (limit - digit) / 10) return IntegerFailure::outOfRange;
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        // The lowest value has no positive counterpart in long long, so negating it would
        // overflow; it is returned directly.
        out = magnitude == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
    } else {
        out = static_cast<long long>(magnitude);
    }
    return IntegerFailure::none;
}

// The integer a finite double truncates to, when long long holds it.
std::optional<long long> truncatedInteger(double value) {
    // NaN would pass both range comparisons below and reach the cast, which is undefined for it.
    if (!std::isfinite(value)) return std::nullopt;
    const double cut = std::trunc(value);
    // -2^63 is exact as a double; 2^63 is the first value beyond the range.
    if (cut < -9223372036854775808.0 || cut >= 9223372036854775808.0) return std::nullopt;
    return static_cast<long long>(cut);
}

}  // namespace

std::optional<long long> tryParseInteger(std::string_view text) {
    long long value = 0;
    if (integerFromText(text, value) != IntegerFailure::none) return std::nullopt;
    return value;
}

long long parseInteger(std::string_view text) {
    long long value = 0;
    switch (integerFromText(text, value)) {
        case IntegerFailure::none: return value;
        case IntegerFailure::outOfRange: throw ConversionError("whole number out of range: " + quoted(text));
        case IntegerFailure::notANumber: break;
    }
    throw ConversionError("not a whole number: " + quoted(text));
}

std::optional<long long> tryToInteger(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto n = value.get<std::uint64_t>();
            // Checked before the cast, which would turn larger values negative.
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

long long toInteger(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return parseInteger(value.get_ref<const std::string&>());
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            // Numbers fail here by their value, so the message shows it; the default branch names
            // only the kind.
            if (auto n = tryToInteger(value)) return *n;
            throw ConversionError("cannot convert " + valueText(value) + " to a whole number");
        default:
            if (auto n = tryToInteger(value)) return *n;
            throw ConversionError(std::string("cannot convert ") + jsonKindName(value) + " to a whole number");
    }
}

}  // namespace quorral
