/*
 * Turns one received sentence of the weather station into measurement objects. parse drives the
 * rest: fields splits the line at its commas and converts the parts into a meteoData, parseValues
 * wraps nine of its members, and checksum then decides whether they are handed out. Conversion
 * comes before the checksum, so a garbled number ends in an exception and not in an empty result.
 * The functions keep no state between calls.
 */
#include "Device/Meteo/MeteoParser.h"

#include "Measurement/MeteoMeasurementValues.h"
#include "common/hexDigit.h"
#include "common/mapNotation.h"
#include "logger.h"
#include "common/numberText.h"
#include "common/floatNumber.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace quorral {

namespace {

constexpr std::size_t fieldCount = 12;

// A decimal number: sign, digits with an optional point, optional exponent,
// blanks around it. Words such as "nan" or "inf" are no numbers here.
double number(std::string_view name, std::string_view text) {
    // Letters other than the exponent's e or E rule the text out before it is parsed: "1.5e3" goes
    // on, "nan" and "0x10" do not. The cast is needed because std::isalpha is undefined for
    // negative char values.
    const bool onlyDecimal = std::all_of(text.begin(), text.end(), [](char c) {
        return !std::isalpha(static_cast<unsigned char>(c)) || c == 'e' || c == 'E';
    });
    const auto value = onlyDecimal ? tryParseFloat(text) : std::nullopt;
    if (!value) throw MeteoConversionError("could not convert " + std::string(name) + " to a number: '" +
                                           std::string(text) + "'");
    return *value;
}

}  // namespace

std::string meteoData::text() const {
    std::string out = "meteoData(";
    // These eight are printed with a trailing comma and blank each, which is why the text of
    // rainFlag starts without one.
    const std::array<std::pair<const char*, double>, 8> numbers{{{"windDir", windDir},
                                                                 {"windSpeed", windSpeed},
                                                                 {"pressure", pressure},
                                                                 {"humidity", humidity},
                                                                 {"temp", temp},
                                                                 {"dewPoint", dewPoint},
                                                                 {"rainAcc", rainAcc},
                                                                 {"rainIntensivity", rainIntensivity}}};
    for (const auto& [name, value] : numbers) out += std::string(name) + "=" + floatText(value) + ", ";
    out += std::string("rainFlag=") + (rainFlag ? "True" : "False");
    out += ", windStatus=" + floatText(windStatus) + ", status=" + floatText(status);
    out += ", check=" + quotedText(check) + ")";
    return out;
}

std::optional<meteoData> MeteoParser::fields(std::string_view string) {
    if (!string.starts_with("Q,")) return std::nullopt;
    std::vector<std::string_view> parts;
    std::string_view rest = string.substr(2);
    for (;;) {
        const auto comma = rest.find(',');
        // Without a further comma, substr gets npos and takes the whole rest, so the last part is
        // stored before the loop ends. Two commas in a row leave an empty part: "1,,2" gives "1",
        // "" and "2".
        parts.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (parts.size() != fieldCount) return std::nullopt;
    // An empty field makes the line count as misshapen and returns none, before number could throw
    // for it.
    if (std::any_of(parts.begin(), parts.end(), [](std::string_view part) { return part.empty(); }))
        return std::nullopt;
    meteoData data;
    data.windDir = number("windDir", parts[0]);
    data.windSpeed = number("windSpeed", parts[1]);
    data.pressure = number("pressure", parts[2]);
    data.humidity = number("humidity", parts[3]);
    data.temp = number("temp", parts[4]);
    data.dewPoint = number("dewPoint", parts[5]);
    data.rainAcc = number("rainAcc", parts[6]);
    data.rainIntensivity = number("rainIntensivity", parts[7]);
    data.rainFlag = parts[8] != "N";
    data.windStatus = number("windStatus", parts[9]);
    data.status = number("status", parts[10]);
    // The parts are views into the caller's text; check is copied because the result may outlive
    // that text.
    data.check = std::string(parts[11]);
    return data;
}

// The order of the characters does not matter, and an empty body gives 0. "Q," gives 0x51 ^ 0x2C =
// 0x7D.
unsigned char MeteoParser::xorOf(std::string_view body) {
    unsigned char sum = 0;
    for (const char c : body) sum ^= static_cast<unsigned char>(c);
    return sum;
}

bool MeteoParser::checksum(std::string_view string) {
    // For a line ending in 0x03, "3D", CR, LF the digits stand at size - 4 and size - 3, and the
    // summed body stops before the 0x03. "3D" gives 3 * 16 + 13 = 61, which the XOR must equal. In
    // a shorter text size - 5 would wrap around, so the length is tested first.
    if (string.size() < 5) throw MeteoConversionError("no checksum digits in the sentence");
    const int high = hexDigitValue(string[string.size() - 4]);
    const int low = hexDigitValue(string[string.size() - 3]);
    if (high < 0 || low < 0)
        throw MeteoConversionError("checksum digits are not hexadecimal: '" +
                                   std::string(string.substr(string.size() - 4, 2)) + "'");
    const int computed = xorOf(string.substr(0, string.size() - 5));
    const int received = high * 16 + low;
    if (computed == received) return true;
    logger().info("Checksum", computed, "!=", received);
    return false;
}

MeteoValues MeteoParser::parseValues(const meteoData& data) {
    return {std::make_shared<WindDirection>(data.windDir),
            std::make_shared<WindSpeed>(data.windSpeed),
            std::make_shared<Pressure>(data.pressure),
            std::make_shared<Humidity>(data.humidity),
            std::make_shared<Temperature>(data.temp),
            std::make_shared<DewPoint>(data.dewPoint),
            std::make_shared<RainAccumulation>(data.rainAcc),
            std::make_shared<RainIntensity>(data.rainIntensivity),
            std::make_shared<RainFlag>(data.rainFlag)};
}

MeteoValues MeteoParser::parse(const std::string& string) const {
    // The sentence is logged as it came, its control bytes (the end
    // character, CR, LF) escaped, so that the entry stays on one line.
    const std::string shown = escapedText(string);
    logger().info("Parsing meteo string: " + shown);
    const auto data = fields(string);
    if (!data) {
        logger().info("Parsing meteo string: " + shown + " failed");
        return {};
    }
    auto values = parseValues(*data);
    if (!checksum(string)) {
        logger().info("Parsing meteo string: " + shown + " checksum failed");
        return {};
    }
    logger().info("Parsing meteo string success: " + data->text());
    return values;
}

}  // namespace quorral
