/*
 * Defines the weather values as thin classes over one base that stores the name it is given. Each
 * concrete class passes its name and unit as template arguments; FixedMeteoValue hands them to
 * MeteoValue, whose constructor does the naming. The concrete classes therefore add no naming rule
 * and need no nameSelf() call of their own.
 */
#pragma once
// The weather station's nine values, each with a fixed name and unit. They
// are never converted and never rounded.
#include "Measurement/MeasurementValues.h"

#include <string>

namespace quorral {

// Belongs to no profile, so measured() stays false and two separate weather values never compare
// equal, even with the same name.
class MeteoValue : public CloneableValue<MeteoValue, Value> {
public:
    MeteoValue(const Json& value, std::string unit, std::string name);

protected:
    std::string construct_name() const override { return fixedName_; }

private:
    // Must be set before nameSelf() runs, because construct_name() copies it into the name.
    std::string fixedName_;
};

// A weather class with a fixed name and unit.
template <class Derived, const char* Name, const char* Unit>
class FixedMeteoValue : public CloneableValue<Derived, MeteoValue> {
public:
    // The base takes the unit before the name, the reverse of the template parameters; both are
    // texts, so a swap would still compile.
    explicit FixedMeteoValue(const Json& value) : CloneableValue<Derived, MeteoValue>(value, Unit, Name) {}
};

namespace meteonames {
// Named arrays rather than literals, because a string literal cannot be a template argument. Being
// inline, each is one object in the whole program, so a class built on it is the same type in
// every source file.
inline constexpr char windDirection[] = "Wind direction";
inline constexpr char windSpeed[] = "Wind speed";
inline constexpr char pressure[] = "Pressure";
inline constexpr char humidity[] = "Humidity";
inline constexpr char temperature[] = "Temperature";
inline constexpr char dewPoint[] = "Dew point";
inline constexpr char rainAccumulation[] = "Rain accumulation";
inline constexpr char rainIntensity[] = "Rain intensity";
inline constexpr char rainFlag[] = "Rain flag";
inline constexpr char degree[] = "\u00b0";
inline constexpr char degreeCelsius[] = "\u00b0C";
inline constexpr char metrePerSecond[] = "m/s";
inline constexpr char hectopascal[] = "hPa";
inline constexpr char percent[] = "%";
inline constexpr char millimetre[] = "mm";
inline constexpr char millimetrePerHour[] = "mm/h";
inline constexpr char none[] = "";
}  // namespace meteonames

// The inherited constructor stays public although the using line stands in a private section: it
// keeps the access it has in the base.
class WindDirection final : public FixedMeteoValue<WindDirection, meteonames::windDirection, meteonames::degree> {
    using FixedMeteoValue::FixedMeteoValue;
};
class WindSpeed final : public FixedMeteoValue<WindSpeed, meteonames::windSpeed, meteonames::metrePerSecond> {
    using FixedMeteoValue::FixedMeteoValue;
};
class Pressure final : public FixedMeteoValue<Pressure, meteonames::pressure, meteonames::hectopascal> {
    using FixedMeteoValue::FixedMeteoValue;
};
class Humidity final : public FixedMeteoValue<Humidity, meteonames::humidity, meteonames::percent> {
    using FixedMeteoValue::FixedMeteoValue;
};
class Temperature final : public FixedMeteoValue<Temperature, meteonames::temperature, meteonames::degreeCelsius> {
    using FixedMeteoValue::FixedMeteoValue;
};
class DewPoint final : public FixedMeteoValue<DewPoint, meteonames::dewPoint, meteonames::degreeCelsius> {
    using FixedMeteoValue::FixedMeteoValue;
};
class RainAccumulation final
    : public FixedMeteoValue<RainAccumulation, meteonames::rainAccumulation, meteonames::millimetre> {
    using FixedMeteoValue::FixedMeteoValue;
};
class RainIntensity final
    : public FixedMeteoValue<RainIntensity, meteonames::rainIntensity, meteonames::millimetrePerHour> {
    using FixedMeteoValue::FixedMeteoValue;
};
// A truth value with the empty unit.
class RainFlag final : public FixedMeteoValue<RainFlag, meteonames::rainFlag, meteonames::none> {
    using FixedMeteoValue::FixedMeteoValue;
};

}  // namespace quorral
