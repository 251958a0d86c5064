#include "common/numberText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace quorral {

namespace {

// Values below 1e11 with at most four decimals (what instruments report),
// written without the general search for digits: below 1e11 two numbers of
// four decimals never read back as the same double, so the fewest decimals
// that read back as the value give its shortest text. False for others.
bool appendFewDecimals(std::string& out, double value) {
    const double magnitude = std::fabs(value);
    if (!(magnitude < 1e11)) return false;
    constexpr double scales[] = {1, 10, 100, 1000, 10000};
    for (int decimals = 0; decimals < 5; ++decimals) {
        const double scaled = std::nearbyint(magnitude * scales[decimals]);
        // Both exact, so the quotient is the double that the text reads back as.
        if (scaled / scales[decimals] != magnitude) continue;
        const auto whole = static_cast<std::uint64_t>(scaled);
        const auto scale = static_cast<std::uint64_t>(scales[decimals]);
        char buf[32];
        char* end = buf;
        if (std::signbit(value)) *end++ = '-';
        end = std::to_chars(end, buf + sizeof buf, whole / scale).ptr;
        *end++ = '.';
        if (decimals == 0) {
            *end++ = '0';
        } else {
            auto fraction = whole % scale;
            for (int at = decimals - 1; at >= 0; --at) {
                end[at] = static_cast<char>('0' + fraction % 10);
                fraction /= 10;
            }
            end += decimals;
        }
        out.append(buf, static_cast<std::size_t>(end - buf));
        return true;
    }
    return false;
}

}  // namespace

void appendFloatText(std::string& out, double value) {
    if (appendFewDecimals(out, value)) return;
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
    std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exponent);
    // Drop trailing zeros of the significand (to_chars gives none, but 0 is "0e+00").
    while (ndigits > 1 && digits[ndigits - 1] == '0') --ndigits;

    if (negative) out += '-';
    const int decpt = exponent + 1;  // position of the decimal point after the first digit
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-decpt), '0');
            out.append(digits, static_cast<size_t>(ndigits));
        } else if (decpt >= ndigits) {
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
    if (absExp < 10) out += '0';
    out += std::to_string(absExp);
}

std::string floatText(double value) {
    std::string out;
    appendFloatText(out, value);
    return out;
}

}  // namespace quorral
