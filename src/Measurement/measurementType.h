#pragma once
// The kind of a reading: sound, vibration or weather.
#include <string>

namespace quorral {

enum class MeasurementType { SOUND, VIBRATION, METEO };

// The value text clients see as "measurementMode": "sound", "vibrations"
// or "meteo".
const std::string& measurementTypeValue(MeasurementType type);

}  // namespace quorral
