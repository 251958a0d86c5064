#pragma once
// How texts and JSON values become whole numbers.
#include "common/conversionError.h"
#include "common/json.h"

#include <optional>
#include <string_view>

namespace quorral {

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

}  // namespace quorral
