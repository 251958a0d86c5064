#include "common/rounding.h"

#include "common/conversionError.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace quorral {

double roundHalfEven(double x, int ndigits) {
    // Beyond 323 places every double is already exact; beyond 308 places to
    // the left every double rounds to zero.
    constexpr int kMostPlaces = 323;
    constexpr int kMostTens = 308;
    if (!std::isfinite(x) || x == 0.0 || ndigits > kMostPlaces) return x;
    if (ndigits < -kMostTens) return 0.0 * x;

    if (ndigits >= 0) {
        // Fixed notation with a precision is correctly rounded from the
        // exact binary value, an exact half going to the even digit.
        char text[700];
        const auto written = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, ndigits);
        double result = 0.0;
        std::from_chars(text, written.ptr, result);
        return result;
    }

    // To tens, hundreds, ...: round the exact decimal digits of the integer
    // part; a fraction only matters to break what would otherwise be a tie.
    const double whole = std::trunc(std::fabs(x));
    const bool hasFraction = whole != std::fabs(x);
    char text[400];
    const auto written = std::to_chars(text, text + sizeof text, whole, std::chars_format::fixed, 0);
    const std::string digits(text, written.ptr);
    const size_t places = static_cast<size_t>(-ndigits);

    std::string kept;
    if (digits.size() >= places) {
        kept = digits.substr(0, digits.size() - places);
        const std::string_view dropped = std::string_view(digits).substr(digits.size() - places);
        bool up = false;
        if (dropped.front() > '5') {
            up = true;
        } else if (dropped.front() == '5') {
            const bool restZero = dropped.find_first_not_of('0', 1) == std::string_view::npos;
            if (!restZero || hasFraction) {
                up = true;
            } else {
                const int last = kept.empty() ? 0 : kept.back() - '0';
                up = last % 2 == 1;
            }
        }
        if (kept.empty()) kept = "0";
        if (up) {
            size_t i = kept.size();
            while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
            if (i == 0) {
                kept.insert(kept.begin(), '1');
            } else {
                ++kept[i - 1];
            }
        }
    } else {
        kept = "0";  // the whole value lies below half of the unit
    }

    const std::string scaled = kept + "e" + std::to_string(places);
    double result = 0.0;
    const auto parsed = std::from_chars(scaled.data(), scaled.data() + scaled.size(), result);
    if (parsed.ec == std::errc::result_out_of_range || std::isinf(result)) {
        throw ConversionError("rounded value too large to represent");
    }
    return std::copysign(result, x);
}

}  // namespace quorral
