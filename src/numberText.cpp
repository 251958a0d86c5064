/*
 * Writes a double as the shortest decimal text that reads back as the same value; a finite one has
 * a point or an exponent in it. appendFloatText splits the output of to_chars into sign, digits
 * and exponent and lays them out anew. floatText wraps it for a new string.
 */
#include "numberText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorral {

void appendFloatText(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }
    // Shortest round-trip digits in scientific form: "d.ddde[+-]xx".
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* p = buf;
    const char* end = res.ptr;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    char digits[24];
    int ndigits = 0;
    const char* e = p;
    while (e != end && *e != 'e') {
        if (*e != '.') digits[ndigits++] = *e;
        ++e;
    }
    int exponent = 0;
    // from_chars takes a minus but no plus, so "e+03" is read from its 0 and "e-04" from its
    // minus.
    std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exponent);
    // Drop trailing zeros of the significand (to_chars gives none, but 0 is "0e+00").
    while (ndigits > 1 && digits[ndigits - 1] == '0') --ndigits;

    if (negative) out += '-';
    const int decpt = exponent + 1;  // position of the decimal point after the first digit
    // Exponents from -4 to 15 are written plainly: 0.0001 stays as it is, while 0.00001 becomes
    // 1e-05 and 1e16 becomes 1e+16.
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            // 0.00025 has the digits 25 and decpt -3, so three zeros go in before them.
            out += "0.";
            out.append(static_cast<size_t>(-decpt), '0');
            out.append(digits, static_cast<size_t>(ndigits));
        } else if (decpt >= ndigits) {
            // 1200 has the digits 12 and decpt 4: two zeros are added, giving 1200.0. Zero comes
            // here too, as 0.0.
            out.append(digits, static_cast<size_t>(ndigits));
            out.append(static_cast<size_t>(decpt - ndigits), '0');
            out += ".0";
        } else {
            out.append(digits, static_cast<size_t>(decpt));
            out += '.';
            out.append(digits + decpt, static_cast<size_t>(ndigits - decpt));
        }
        return;
    }
    out += digits[0];
    if (ndigits > 1) {
        out += '.';
        out.append(digits + 1, static_cast<size_t>(ndigits - 1));
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int absExp = std::abs(exponent);
    // The exponent has at least two digits: 1e-7 gives 1e-07.
    if (absExp < 10) out += '0';
    out += std::to_string(absExp);
}

std::string floatText(double value) {
    std::string out;
    appendFloatText(out, value);
    return out;
}

}  // namespace quorral
