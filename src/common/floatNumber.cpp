/*
 * Turns texts and JSON values into doubles, with floatFromText() doing the reading for all four
 * public functions. It strips blanks and the sign, tries the special words, then collects the
 * digits and gives std::from_chars a rebuilt text. The try functions report failure as nullopt,
 * while parseFloat() and toFloat() throw ConversionError. No state is kept between calls.
 */
#include "common/floatNumber.h"

#include "common/conversionError.h"
#include "common/valueReading.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace quorral {

using valueReading::equalsIgnoringCase;
using valueReading::jsonKindName;
using valueReading::quoted;
using valueReading::readDigitRun;
using valueReading::trimBlanks;

namespace {

std::optional<double> floatFromText(std::string_view text) {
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
        // copysign puts the sign into the NaN's sign bit, so "-nan" and "nan" differ only there.
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
    }

    // The three digit groups stay apart because the range decision below needs their lengths and
    // leading zeros.
    std::string intDigits;
    std::string fracDigits;
    std::string expDigits;
    size_t pos = readDigitRun(body, 0, intDigits);
    if (pos == std::string_view::npos) return std::nullopt;
    if (pos < body.size() && body[pos] == '.') {
        pos = readDigitRun(body, pos + 1, fracDigits);
        if (pos == std::string_view::npos) return std::nullopt;
    }
    // One side of the point may be empty, but not both: "." and a lone sign end here.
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

    // Rebuilt in a plain form: "+.5E+3" becomes "0.5e3", and "5." becomes "5".
    std::string clean = intDigits.empty() ? "0" : intDigits;
    if (!fracDigits.empty()) clean += "." + fracDigits;
    if (!expDigits.empty()) clean += (expNegative ? "e-" : "e") + expDigits;

    double value = 0.0;
    const auto result = std::from_chars(clean.data(), clean.data() + clean.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // Beyond the double range: decide between overflow and underflow by
        // the position of the first significant digit.
        long long exponent = 0;
        // The cap keeps exponent * 10 from overflowing however many digits the exponent has.
        for (char c : expDigits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (expNegative) exponent = -exponent;
        const size_t firstInt = intDigits.find_first_not_of('0');
        long long magnitude = 0;
        if (firstInt != std::string::npos) {
            // Counts integer digits from the first nonzero one: "12e400" gives 400 + 2 = 402, so
            // infinity.
            magnitude = exponent + static_cast<long long>(intDigits.size() - firstInt);
        } else {
            const size_t firstFrac = fracDigits.find_first_not_of('0');
            // Counts the zeros after the point: "0.001e-400" gives -400 - 2 = -402, so zero.
            magnitude = exponent - static_cast<long long>(firstFrac == std::string::npos ? 0 : firstFrac);
        }
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc() || result.ptr != clean.data() + clean.size()) {
        return std::nullopt;
    }
    // The sign comes last, so it also reaches an infinity or a zero: "-1e400" gives minus infinity
    // and "-0" negative zero.
    return negative ? -value : value;
}

}  // namespace

std::optional<double> tryParseFloat(std::string_view text) {
    return floatFromText(text);
}

double parseFloat(std::string_view text) {
    if (auto value = floatFromText(text)) return *value;
    throw ConversionError("not a number: " + quoted(text));
}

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
        // Binary values end here too, including the long integers made by longInteger().
        default:
            return std::nullopt;
    }
}

double toFloat(const Json& value) {
    // Strings go through parseFloat() so that the error quotes the text; other failures name the
    // JSON kind.
    if (value.is_string()) return parseFloat(value.get_ref<const std::string&>());
    if (auto n = tryToFloat(value)) return *n;
    throw ConversionError(std::string("cannot convert ") + jsonKindName(value) + " to a number");
}

}  // namespace quorral
