#pragma once
// The weather station's sentence: "Q," then twelve comma-separated fields
// in the order the set-up dialogue asks for (wind direction, wind speed,
// pressure, humidity, temperature, dew point, rain accumulation, rain
// intensity, rain flag, wind status, station status, and last the end
// character with the two checksum digits and the line end). The checksum is
// the XOR of every character from the "Q" up to the comma after the status.
#include "Measurement/MeasurementValues.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

using MeteoValues = std::vector<std::shared_ptr<const Value>>;

// A field that must be a number and is not, or checksum digits that are not
// hexadecimal.
class MeteoConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The twelve fields of one sentence, converted.
struct meteoData {
    double windDir = 0;
    double windSpeed = 0;
    double pressure = 0;
    double humidity = 0;
    double temp = 0;
    double dewPoint = 0;
    double rainAcc = 0;
    double rainIntensivity = 0;
    bool rainFlag = false;
    double windStatus = 0;
    double status = 0;
    std::string check;

    // "meteoData(windDir=180.0, windSpeed=3.35, ..., check='\x033D\r\n')".
    std::string text() const;
};

class MeteoParser {
public:
    // The nine weather values of a line (the line as received, without its
    // first byte, with its CR LF): wind direction, wind speed, pressure,
    // humidity, temperature, dew point, rain accumulation, rain intensity,
    // rain flag (false only for exactly "N"). Empty when the line does not
    // have the sentence's shape or its checksum is wrong (both logged).
    // Throws MeteoConversionError for a numeric field that is not a decimal
    // number (checked before the checksum) or checksum digits that are not
    // hexadecimal.
    MeteoValues parse(const std::string& string) const;

    // The converted sentence; none when the line does not have the
    // sentence's shape. Throws MeteoConversionError as parse does.
    static std::optional<meteoData> fields(std::string_view string);

    // Whether the XOR of every character but the last five equals the two
    // hexadecimal digits at the fourth- and third-last places (either case).
    // A mismatch logs "Checksum <computed> != <received>". Throws
    // MeteoConversionError when those two characters are not hexadecimal.
    static bool checksum(std::string_view string);

    // The XOR of the characters of a sentence body.
    static unsigned char xorOf(std::string_view body);

    // The values of a converted sentence, in the order above.
    static MeteoValues parseValues(const meteoData& data);
};

}  // namespace quorral
