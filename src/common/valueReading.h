#pragma once
// The small readers the value rules share: blanks and digits, digit runs
// with single underscores, letters without case, and the pieces of their
// failure texts (a quoted value, the kind of a JSON value).
#include "common/json.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quorral::valueReading {

// The ASCII blanks: blank, tab, line feed, vertical tab, form feed and
// carriage return.
bool isBlank(char c);
bool isDigit(char c);
char lowerAscii(char c);
std::string_view trimBlanks(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// The text in single quotes, as failure texts quote a value.
std::string quoted(std::string_view text);
// Reads a run of digits in which single underscores may stand between two
// digits, starting at pos. Appends the digits (without underscores) to
// digits and returns the position after the run; returns pos when no digit
// is there. Returns npos when an underscore is misplaced.
std::size_t readDigitRun(std::string_view text, std::size_t pos, std::string& digits);
// "null", "a list", "an object", "binary data" or "this value".
const char* jsonKindName(const Json& value);

}  // namespace quorral::valueReading
