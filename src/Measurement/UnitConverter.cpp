/*
 * Converts levels in dB to vibration units and restores them. Each conversion starts from the
 * original value, so repeated calls do not add up rounding errors. Values read in another unit
 * pass through unchanged.
 */
#include "Measurement/UnitConverter.h"

#include <cmath>
#include <stdexcept>

namespace quorral {

namespace {

// The reference factor of both conversions.
constexpr int referenceFactor = 1;

// A truth value counts as 1 or 0; a text such as "N/A" throws, which ends the conversion before
// anything is stored.
double levelOf(const Json& level) {
    if (level.is_boolean()) return level.get<bool>() ? 1.0 : 0.0;
    if (level.is_number()) return level.get<double>();
    throw std::invalid_argument("could not convert " + (level.is_string() ? level.get<std::string>() : level.dump(-1, ' ', false, Json::error_handler_t::replace)) +
                                " to a number");
}

// A level of 120 gives 10^(6 - 6) = 1 as acceleration, and 10^(6 - 9) x 1000 = 1 as velocity.
Json convertLevel(double level, bool velocity) {
    double result = std::pow(10.0, level / 20.0 - (velocity ? 9.0 : 6.0)) * referenceFactor;
    if (velocity) result = result * 1000;
    if (!std::isfinite(result)) throw std::overflow_error("conversion result out of range");
    return Value::round_sig(result);
}

}  // namespace

void UnitConverter::convert(Value& v, const std::optional<std::string>& targetUnit) {
    if (!targetUnit) return;
    if (*targetUnit == v._originalUnit) {
        v.value_ = v._originalValue;
        v.unit_ = v._originalUnit;
        return;
    }
    const bool toVelocity = *targetUnit == velocity;
    if ((!toVelocity && *targetUnit != acceleration) || v._originalUnit != decibel) return;

    // Everything is computed before anything is stored.
    Json result;
    if (v.value_.is_array()) {
        result = Json::array();
        for (const auto& element : v._originalValue) result.push_back(convertLevel(levelOf(element), toVelocity));
    } else {
        result = convertLevel(levelOf(v._originalValue), toVelocity);
    }
    v.value_ = std::move(result);
    v.unit_ = *targetUnit;
}

std::unique_ptr<Value> UnitConverter::converted(const Value& v, const std::optional<std::string>& targetUnit) {
    // clone() keeps the concrete class, so the copy retains its name and profile.
    auto copy = v.clone();
    convert(*copy, targetUnit);
    return copy;
}

}  // namespace quorral
