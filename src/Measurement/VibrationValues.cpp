/*
 * Names vibration values by result and axis. The VibrationValue constructor already names the
 * object by its own rule, because overrides further down are not yet active then. Classes with a
 * different rule therefore call nameSelf() again to replace that name.
 */
#include "Measurement/VibrationValues.h"

namespace quorral {

std::string axisSuffix(int profile) {
    switch (profile) {
        case 1:
            return " X";
        case 2:
            return " Y";
        case 3:
            return " Z";
        default:
            return "";
    }
}

VibrationValue::VibrationValue(const Json& value, GeneralPtr general, int profile, std::string name, std::string unit)
    : CloneableValue(value, std::move(general), profile, std::move(unit)), _name(std::move(name)) {
    nameSelf();
}

std::string VibrationValue::construct_name() const { return _name + axisSuffix(profile()); }

RMS::RMS(const Json& value, GeneralPtr general, int profile) : FixedVibrationValue(value, std::move(general), profile) {
    nameSelf();
}
std::string RMS::construct_name() const { return "RMS" + axisSuffix(profile()); }

// For profile 1 the name is "RMS X" after the base constructors and becomes "aw X" here.
aw::aw(const Json& value, GeneralPtr general, int profile) : CloneableValue(value, std::move(general), profile) {
    nameSelf();
}
std::string aw::construct_name() const { return "aw" + axisSuffix(profile()); }

// Replaces the base's name, which for profile 1 would be "A8 X", with plain "A8".
A8::A8(const Json& value, GeneralPtr general, int profile) : FixedVibrationValue(value, std::move(general), profile) {
    nameSelf();
}
std::string A8::construct_name() const { return resultName(); }

CExp::CExp(const Json& value, GeneralPtr general, int profile)
    : FixedVibrationValue(value, std::move(general), profile) {
    nameSelf();
}
std::string CExp::construct_name() const { return resultName(); }

namespace {
// A list passes unchanged, while 45 becomes [45], so a later unit conversion works element by
// element.
Json asList(const Json& value) { return value.is_array() ? value : Json::array({value}); }
}  // namespace

SpectrumValueVibrations::SpectrumValueVibrations(std::string label, const Json& value, std::string unit)
    : CloneableValue(std::move(label), asList(value), std::move(unit)) {}

}  // namespace quorral
