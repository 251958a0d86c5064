#pragma once
// The value base of every result of a reading, the base of the values that
// belong to one measurement profile, and one band of a spectrum.
#include "Measurement/measurementGeneral.h"
#include "common/json.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorral {

// What a value holds when the instrument's text is not a number.
inline constexpr std::string_view notAvailable = "N/A";

// One named result: a name, a value and a unit. The value is a double, a
// list of doubles, a truth value or the text "N/A"; only a unit conversion
// changes it afterwards (and may make whole numbers integers). The name is
// fixed at construction, by the naming rule of the most derived class.
class Value {
public:
    virtual ~Value() = default;
    Value& operator=(const Value&) = delete;

    const std::string& name() const { return name_; }
    const Json& value() const { return value_; }
    const std::string& unit() const { return unit_; }
    // The value and unit as construction set them; conversions start here.
    const Json& originalValue() const { return _originalValue; }
    const std::string& originalUnit() const { return _originalUnit; }

    // The value record sent to clients: {"name", "value", "unit"} in this
    // order, with the current value and unit.
    Json get() const;

    // "name", "value" and "unit" give those members; any other key nothing.
    std::optional<Json> operator[](std::string_view key) const;

    // Name, value and unit joined without separators ("LAeq45.3dB"); the
    // value written as in the record, "N/A" without quotes.
    std::string text() const;

    // A copy of the same class, to convert without touching this one.
    virtual std::unique_ptr<Value> clone() const = 0;

    // Whether it is a MeasurementValue (a value of one profile).
    virtual bool measured() const { return false; }

    // x with its integer part kept and its fractional part rounded to sig
    // significant digits, half to even on the exact binary value: 123.456
    // gives 123.46, 0.001234 gives 0.0012, 9.999 gives 10.0. A whole x gives
    // an integer (45.0 gives 45). Throws std::domain_error for NaN and
    // infinities.
    static Json round_sig(double x, int sig = 2);

protected:
    // Reads given: a list element by element into doubles, a truth value
    // as it is, anything else as a double (numbers as they are, texts as
    // decimal numbers); whatever cannot be read makes the value "N/A".
    Value(const Json& given, std::string unit);
    Value(const Value&) = default;

    // The naming rule. Every class that defines one calls nameSelf() at the
    // end of its constructor, once its own fields are set.
    virtual std::string construct_name() const = 0;
    void nameSelf() { name_ = construct_name(); }
    void setName(std::string name) { name_ = std::move(name); }

private:
    friend class UnitConverter;

    std::string name_;
    Json value_;
    std::string unit_;
    Json _originalValue;
    std::string _originalUnit;
};

// Adds the copy operation to a concrete value class.
template <class Derived, class Base>
class CloneableValue : public Base {
public:
    using Base::Base;
    std::unique_ptr<Value> clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
};

// A value that belongs to one profile of a reading and takes its name from
// that profile's letters in the reading's settings.
class MeasurementValue : public Value {
public:
    const MeasurementGeneral& general() const { return *general_; }
    int profile() const { return profile_; }
    // The profile's filter, detector and peak-filter letters; empty when the
    // settings have none for the profile.
    const std::string& filtr() const { return filtr_; }
    const std::string& detector() const { return detector_; }
    const std::string& filtrpeak() const { return filtrpeak_; }

    bool measured() const final { return true; }

protected:
    // A null general stands for the empty settings.
    MeasurementValue(const Json& value, GeneralPtr general, int profile, std::string unit = "dB");

    // Whether the profile has a non-zero LEQ-integration entry.
    bool integrated() const;

private:
    GeneralPtr general_;
    std::string filtr_;
    std::string detector_;
    std::string filtrpeak_;
    int profile_;
};

// One band of a spectrum, named by its band label.
class SpectrumValue : public CloneableValue<SpectrumValue, Value> {
public:
    SpectrumValue(std::string label, const Json& value, std::string unit = "dB");

protected:
    std::string construct_name() const override { return name(); }
};

// Values are equal when their names are equal and at least one of them is
// a MeasurementValue; other values are equal only to themselves. A value
// equals a text that equals its name.
bool operator==(const Value& a, const Value& b);
bool operator==(const Value& a, std::string_view name);

}  // namespace quorral

template <>
struct std::hash<quorral::Value> {
    std::size_t operator()(const quorral::Value& v) const noexcept { return std::hash<std::string>{}(v.name()); }
};
