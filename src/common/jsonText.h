#pragma once
// The JSON texts the gateway writes, byte for byte: the reply form sent to
// clients and the indented file form kept on disk, plus the one rule for
// cleaning invalid UTF-8 and a thin parsing helper.
//
// Both forms are pure ASCII (every other character as a \uXXXX escape).
// Floats use the gateway's float text (numberText.h), so NaN, Infinity and
// -Infinity are written bare.
#include "common/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorral {

// An integer beyond the 64 bits of the other integers, as a client sent
// it: kept by its decimal digits (with its sign) in a binary value of its
// own subtype, and written back as those digits by every writer below.
// Only the command reader makes such values (readCommandJson).
inline constexpr std::uint8_t longIntegerSubtype = 0x4c;
Json longInteger(std::string_view digits);
bool isLongInteger(const Json& value);
// The digits of a longInteger.
std::string_view longIntegerDigits(const Json& value);

// Reply form: members in insertion order, ", " between items, ": " between
// a key and its value, {} and [] when empty, no line breaks. The output is
// pure ASCII: '"' and '\' are escaped, \n \r \t \b \f use their short
// escapes, every other control character, 0x7f and every non-ASCII code
// point is a lowercase \uXXXX escape (a surrogate pair above U+FFFF); '/'
// is not escaped. Invalid UTF-8 in strings and keys never throws: each
// maximal ill-formed subsequence is written as \ufffd (see toValidUtf8).
// A lone surrogate (as the command reader keeps it, in the three bytes of
// the generalized UTF-8) is written as its own \uXXXX escape. Binary values
// other than a longInteger (and discarded values) throw
// std::invalid_argument.
std::string replyText(const Json& value);

// Appends replyText(value) to out. If it throws, out may hold a partial text.
void appendReplyText(std::string& out, const Json& value);

// Appends one text as a quoted string of the reply form. True when the text
// went out unchanged between the quotes: printable ASCII without '"' or '\\'.
bool appendJsonString(std::string& out, std::string_view text);

// Appends one integer as the reply form writes it.
void appendJsonInteger(std::string& out, long long value);

// File form: as the reply form, but each member or element on a line of its
// own, indented by 4 blanks per level, "," ending every line but the last
// of a container (no trailing blanks), {} and [] when empty, and no line
// break after the final closing brace or bracket.
std::string fileText(const Json& value);

// Appends fileText(value) to out. If it throws, out may hold a partial text.
void appendFileText(std::string& out, const Json& value);

// Returns text as valid UTF-8: each maximal ill-formed subsequence
// ("substitution of maximal subparts", as the WHATWG and ICU decoders do)
// becomes U+FFFD (EF BF BD). Overlong forms, encoded surrogates, code
// points above U+10FFFF, stray continuation bytes, C0, C1 and F5..FF bytes
// and truncated sequences are ill-formed. Valid text is returned unchanged.
std::string toValidUtf8(std::string_view text);

// Whether text is valid UTF-8 by the rules of toValidUtf8, without a copy.
bool isValidUtf8(std::string_view text);

// The length (2 to 4) of the well-formed UTF-8 sequence that starts at
// text[i], a byte from 0x80 up, or 0 when none starts there.
std::size_t wellFormedUtf8Length(std::string_view text, std::size_t i);

// Parses JSON text that the gateway wrote itself (nlohmann::ordered_json::
// parse, members kept in order). Text from outside goes through the bounded
// reader, readRequestJson. Throws nlohmann::json::parse_error on bad input,
// including invalid UTF-8.
Json parseJson(std::string_view text);

}  // namespace quorral
