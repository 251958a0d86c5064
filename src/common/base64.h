#pragma once
// Base64 in the standard alphabet.
#include "common/conversionError.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

// Base64 in the standard alphabet ("+" and "/"), the last group filled up
// with "=", no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// Lenient Base64 decoding in the standard alphabet:
// - characters outside the alphabet (line breaks, blanks, "-", ...) are
//   skipped;
// - an "=" counts only once a group holds two or three characters; decoding
//   ends at the "=" that completes a group of four, and whatever follows is
//   ignored; an "=" earlier in a group is skipped;
// - a last group left incomplete (fewer than four characters with its "=")
//   fails, as does a text holding a character beyond ASCII.
// Failures throw ConversionError.
std::vector<std::uint8_t> base64Decode(std::string_view text);

}  // namespace quorral
