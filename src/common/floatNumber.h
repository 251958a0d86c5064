#pragma once
// How texts and JSON values become floating-point numbers.
#include "common/conversionError.h"
#include "common/json.h"

#include <optional>
#include <string_view>

namespace quorral {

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

}  // namespace quorral
