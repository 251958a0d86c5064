/*
 * Maps each reading kind to a text held in function-local statics, so returned references stay
 * valid; a value outside the enum gives "sound".
 */
#include "Measurement/measurementType.h"

namespace quorral {

const std::string& measurementTypeValue(MeasurementType type) {
    static const std::string sound = "sound";
    static const std::string vibrations = "vibrations";
    static const std::string meteo = "meteo";
    switch (type) {
        case MeasurementType::VIBRATION:
            return vibrations;
        case MeasurementType::METEO:
            return meteo;
        case MeasurementType::SOUND:
            break;
    }
    return sound;
}

}  // namespace quorral
