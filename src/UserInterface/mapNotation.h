#pragma once
// The one-line map notation of JSON values used in log lines:
// {'key': 'text', 'n': 5, 'f': 5.0, 'list': [True, False, None]}.
// Texts are quoted as the log reader expects ('...' unless the text holds
// a single quote and no double quote); backslashes, line breaks, tabs and
// other control characters are escaped; other characters are kept.
// Numbers are written as in the reply text.
#include "json.h"

#include <string>
#include <string_view>

namespace quorral {

std::string mapNotation(const Json& value);

// The map notation of `value` when it has fewer than `limit` characters,
// else the number of its characters, without keeping the long text.
std::string mapNotationOrLength(const Json& value, std::size_t limit);

// A text in the quotes of the map notation.
std::string quotedText(std::string_view text);

// The number of characters (Unicode code points) of UTF-8 text.
std::size_t characterCount(std::string_view utf8);

}  // namespace quorral
