/*
 * Reads and describes values one character at a time, with ASCII rules fixed in code instead of
 * taken from the locale. The functions keep no state, and trimmed views point into the caller's
 * buffer. Digit runs report both an end position and the digits collected.
 */
#include "common/valueReading.h"

#include <algorithm>

namespace quorral::valueReading {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first, since std::equal reads as many characters of b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string quoted(std::string_view text) {
    std::string out = "'";
    out += text;
    out += '\'';
    return out;
}

size_t readDigitRun(std::string_view text, size_t pos, std::string& digits) {
    size_t i = pos;
    while (i < text.size()) {
        if (isDigit(text[i])) {
            digits += text[i++];
        } else if (text[i] == '_' && i > pos && i + 1 < text.size() && isDigit(text[i + 1])) {
            ++i;
        } else {
            break;
        }
    }
    // Stopping at an underscore means it leads, trails or is doubled: "1_000" gives "1000" and 5,
    // but "1__0" gives npos with "1" already in digits.
    if (i < text.size() && text[i] == '_') return std::string_view::npos;
    return i;
}

const char* jsonKindName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::array: return "a list";
        case Json::value_t::object: return "an object";
        case Json::value_t::binary: return "binary data";
        default: return "this value";
    }
}

}  // namespace quorral::valueReading
