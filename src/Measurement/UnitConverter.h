#pragma once
// Brings a value read in dB into a velocity in "mm/s" or an acceleration in
// "m/s²", and back into the unit it was read in.
#include "Measurement/MeasurementValues.h"

#include <memory>
#include <optional>
#include <string>

namespace quorral {

class UnitConverter {
public:
    static constexpr const char* decibel = "dB";
    static constexpr const char* velocity = "mm/s";
    static constexpr const char* acceleration = "m/s\u00b2";

    // Changes value and unit of v, always starting from the value as read:
    // - the unit it was read in restores the value as read;
    // - "mm/s" or "m/s²" from "dB": 10^(v/20 - 9) x 1000 or 10^(v/20 - 6),
    //   rounded with round_sig, element by element for lists;
    // - anything else (another unit, no unit, a value not read in dB)
    //   changes nothing.
    // Throws when the value as read is "N/A" or a result is not a finite
    // number; v is then left as it was.
    static void convert(Value& v, const std::optional<std::string>& targetUnit);

    // A converted copy of v; v itself is left alone. Readings are shared
    // between threads, so this is the form to use on their values.
    static std::unique_ptr<Value> converted(const Value& v, const std::optional<std::string>& targetUnit);
};

}  // namespace quorral
