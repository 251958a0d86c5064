#pragma once
// The reader of every JSON text from outside the gateway: commands of
// clients (HTTP and WebSocket), the stored settings and channel files, the
// update manifest. It reads what the reply writer writes: besides standard
// JSON, the bare NaN, Infinity and -Infinity, and a number beyond the range
// of a double as an infinity of its sign. It walks the text without
// recursion and bounds what one document may take: its nesting depth and an
// estimate of the memory of the values it makes. So the recursive walks
// over values (log masking, map notation, comparisons, copies) never meet a
// value deeper than the bound.
//
// Numbers are read as nlohmann's parser reads them: a whole number as a
// signed (negative) or unsigned integer, as a float when it does not fit;
// anything with a fraction or exponent as a float. A key given twice keeps
// its first place and its last value. Strings must be valid UTF-8 and must
// not hold raw control characters. The escape of a lone surrogate
// ("\ud800", which JSON allows) is kept in the three bytes of the
// generalized UTF-8, which the writers write back as the escape.
#include "common/json.h"

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace quorral {

struct RequestJsonLimits {
    // Objects and arrays open at once.
    std::size_t maxDepth = 512;
    // Estimated bytes of memory of the values of one document.
    std::size_t maxValueBytes = 32u * 1024 * 1024;
};

// Text that is not one JSON document (surrounding blanks allowed).
class RequestJsonError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A document beyond the limits: nested too deep, or too large once read.
class RequestJsonLimitError : public RequestJsonError {
public:
    using RequestJsonError::RequestJsonError;
};

Json readRequestJson(std::string_view text, const RequestJsonLimits& limits = {});

// A client's command: read as readRequestJson, except that an integer beyond
// 64 bits is kept by its digits (longInteger, jsonText.h), so that "Echo"
// gives it back digit for digit.
Json readCommandJson(std::string_view text, const RequestJsonLimits& limits = {});

// Turns every longInteger in `value` into the float readRequestJson reads
// for it (what the actions take).
void floatLongIntegers(Json& value);

// The most objects and arrays open at once in `value`, as the reader counts
// them (0 for a scalar, 1 for [] or {"a": 1}); found without recursion.
std::size_t nestingDepth(const Json& value);

}  // namespace quorral
