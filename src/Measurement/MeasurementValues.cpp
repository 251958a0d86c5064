/*
 * Reads a raw item into a double, a list, a truth value or "N/A", and supplies the record, text,
 * rounding and equality built on it. Construction runs from the base outwards: value and unit
 * first, then the profile's letters from the settings, then the name, which depends on those
 * letters. Equality compares names and never looks at the value or unit.
 */
#include "Measurement/MeasurementValues.h"

#include "common/jsonText.h"
#include "common/floatNumber.h"
#include "common/rounding.h"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace quorral {

namespace {

std::optional<double> readNumber(const Json& given) {
    if (given.is_array() || given.is_object()) return std::nullopt;
    return tryToFloat(given);
}

Json readValue(const Json& given) {
    if (given.is_array()) {
        Json list = Json::array();
        for (const auto& element : given) {
            const auto number = readNumber(element);
            // One unreadable element turns the whole value into "N/A", so a list never has gaps
            // that would shift its later elements.
            if (!number) return notAvailable;
            list.push_back(*number);
        }
        return list;
    }
    if (given.is_boolean()) return given;
    if (const auto number = readNumber(given)) return *number;
    return notAvailable;
}

const GeneralPtr& emptyGeneral() {
    static const GeneralPtr empty = std::make_shared<const MeasurementGeneral>();
    return empty;
}

std::string letters(const std::map<int, std::string>& table, int profile) {
    const auto found = table.find(profile);
    return found == table.end() ? std::string() : found->second;
}

}  // namespace

Value::Value(const Json& given, std::string unit)
    : value_(readValue(given)), unit_(std::move(unit)), _originalValue(value_), _originalUnit(unit_) {}

Json Value::get() const {
    Json record = Json::object();
    record["name"] = name_;
    record["value"] = value_;
    record["unit"] = unit_;
    return record;
}

std::optional<Json> Value::operator[](std::string_view key) const {
    if (key == "name") return Json(name_);
    if (key == "value") return value_;
    if (key == "unit") return Json(unit_);
    return std::nullopt;
}

std::string Value::text() const {
    return name_ + (value_.is_string() ? value_.get<std::string>() : replyText(value_)) + unit_;
}

Json Value::round_sig(double x, int sig) {
    if (!std::isfinite(x)) throw std::domain_error("round_sig of a number that is not finite");
    const double whole = std::trunc(x);
    if (x == whole) {
        // Whole numbers beyond the integer range stay doubles.
        constexpr double limit = 9223372036854775808.0;  // 2^63
        // 2^63 itself does not fit a long long, hence the strict upper bound; -2^63 does fit.
        if (whole >= -limit && whole < limit) return static_cast<long long>(whole);
        return whole;
    }
    // The fraction cannot be zero here, so its logarithm is finite. For 123.456 it is 0.456, whose
    // log10 floors to -1, giving 2 + 1 - 1 = 2 places and 123.46; for 0.001234 the floor is -3,
    // giving 4 places.
    const double fraction = std::fabs(x - whole);
    const int places = sig - static_cast<int>(std::floor(std::log10(fraction))) - 1;
    return roundHalfEven(x, places);
}

MeasurementValue::MeasurementValue(const Json& value, GeneralPtr general, int profile, std::string unit)
    : Value(value, std::move(unit)), general_(general ? std::move(general) : emptyGeneral()), profile_(profile) {
    filtr_ = letters(general_->filters, profile);
    detector_ = letters(general_->detectors, profile);
    filtrpeak_ = letters(general_->peakfilters, profile);
}

bool MeasurementValue::integrated() const {
    const auto found = general_->LEQIntegration.find(profile_);
    return found != general_->LEQIntegration.end() && found->second != 0;
}

SpectrumValue::SpectrumValue(std::string label, const Json& value, std::string unit)
    : CloneableValue(value, std::move(unit)) {
    // Set directly, since construct_name() here only returns the name already stored.
    setName(std::move(label));
}

bool operator==(const Value& a, const Value& b) {
    // Needed for values without a profile: two of them with the same name are still unequal.
    if (&a == &b) return true;
    return (a.measured() || b.measured()) && a.name() == b.name();
}

bool operator==(const Value& a, std::string_view name) { return a.name() == name; }

}  // namespace quorral
