/*
 * The quote is chosen before the single pass over the bytes, because it decides which quote
 * character gets a backslash.
 */
#include "common/escapedBytes.h"

namespace quorral {

std::string escapedByteText(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    const bool doubleQuoted =
        bytes.find('\'') != std::string_view::npos && bytes.find('"') == std::string_view::npos;
    const char quote = doubleQuoted ? '"' : '\'';
    std::string out = "b";
    out += quote;
    for (const char c : bytes) {
        // Plain char may be signed; the unsigned copy keeps b >> 4 within the 16 digits.
        const auto b = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (b >= 0x20 && b < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            // High half first: byte 0xe9 takes hex[14] and hex[9], giving e9.
            out += hex[b >> 4];
            out += hex[b & 0xf];
        }
    }
    out += quote;
    return out;
}

}  // namespace quorral
