/*
 * Builds a weather value, storing its name before nameSelf() reads it.
 */
#include "Measurement/MeteoMeasurementValues.h"

namespace quorral {

MeteoValue::MeteoValue(const Json& value, std::string unit, std::string name)
    : CloneableValue(value, std::move(unit)), fixedName_(std::move(name)) {
    nameSelf();
}

}  // namespace quorral
