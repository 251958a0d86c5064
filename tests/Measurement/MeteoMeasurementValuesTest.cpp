/*
 * Checks the weather values in two ways: alone, by the JSON record they give, and as part of a
 * reading, by the list Measurement::getValues makes of them. That list is built from values
 * grouped by profile number, comes back sorted by name and can be narrowed to given names. The
 * tests build the values directly, so no instrument is needed.
 */
#include "Measurement/MeteoMeasurementValues.h"

#include "Measurement/SoundValues.h"
#include "Measurement/measurement.h"
#include "common/jsonText.h"

#include <gtest/gtest.h>

#include <memory>

using namespace quorral;

TEST(MeteoValues, NamesUnitsAndRecords) {
    const struct {
        std::shared_ptr<Value> value;
        const char* record;
    } cases[] = {
        {std::make_shared<WindDirection>(270.0), R"({"name": "Wind direction", "value": 270.0, "unit": "\u00b0"})"},
        {std::make_shared<WindSpeed>(3.5), R"({"name": "Wind speed", "value": 3.5, "unit": "m/s"})"},
        {std::make_shared<Pressure>(1013.2), R"({"name": "Pressure", "value": 1013.2, "unit": "hPa"})"},
        {std::make_shared<Humidity>(55.0), R"({"name": "Humidity", "value": 55.0, "unit": "%"})"},
        {std::make_shared<Temperature>(21.456), R"({"name": "Temperature", "value": 21.456, "unit": "\u00b0C"})"},
        {std::make_shared<DewPoint>(9.5), R"({"name": "Dew point", "value": 9.5, "unit": "\u00b0C"})"},
        {std::make_shared<RainAccumulation>(1.2), R"({"name": "Rain accumulation", "value": 1.2, "unit": "mm"})"},
        {std::make_shared<RainIntensity>(0.4), R"({"name": "Rain intensity", "value": 0.4, "unit": "mm/h"})"},
        {std::make_shared<RainFlag>(false), R"({"name": "Rain flag", "value": false, "unit": ""})"},
        {std::make_shared<RainFlag>(true), R"({"name": "Rain flag", "value": true, "unit": ""})"},
        {std::make_shared<Pressure>("high"), R"({"name": "Pressure", "value": "N/A", "unit": "hPa"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(replyText(c.value->get()), c.record);
    EXPECT_EQ(WindDirection(1.0).unit(), "\xc2\xb0");
    // The literal is in two pieces because a hex escape takes in every hex digit that follows, so
    // the C would become part of \xb0.
    EXPECT_EQ(Temperature(1.0).unit(), "\xc2\xb0" "C");
}

TEST(MeteoValues, WeatherReadingListsByName) {
    ProfileValues values;
    values[1] = {std::make_shared<WindDirection>(270.0), std::make_shared<WindSpeed>(3.5),
                 std::make_shared<Pressure>(1013.2),     std::make_shared<Humidity>(55.0),
                 std::make_shared<Temperature>(21.5),    std::make_shared<DewPoint>(9.5),
                 std::make_shared<RainAccumulation>(1.2), std::make_shared<RainIntensity>(0.4),
                 std::make_shared<RainFlag>(false)};
    std::vector<std::string> names;
    for (const auto& v : Measurement::getValues(values)) names.push_back(v->name());
    EXPECT_EQ(names, (std::vector<std::string>{"Dew point", "Humidity", "Pressure", "Rain accumulation", "Rain flag",
                                               "Rain intensity", "Temperature", "Wind direction", "Wind speed"}));

    names.clear();
    // The order of the names asked for does not matter: wind speed is asked for first, yet rain
    // flag leads the sorted result.
    for (const auto& v : Measurement::getValues(values, {"Wind speed", "Rain flag"})) names.push_back(v->name());
    EXPECT_EQ(names, (std::vector<std::string>{"Rain flag", "Wind speed"}));
    // Names are matched with their case, so lower-case names select nothing and give an empty
    // list, not a failure.
    EXPECT_TRUE(Measurement::getValues(values, {"wind speed", "rain flag"}).empty());
}

TEST(MeteoValues, ListedOncePerValueAcrossProfiles) {
    // A measured value stands for its name in every profile; a weather value
    // is one entry however often it is listed, and another of the same name
    // is an entry of its own.
    const auto wind = std::make_shared<WindSpeed>(3.5);
    ProfileValues values;
    values[1] = {wind, std::make_shared<Leq>(45.0), std::make_shared<Pressure>(1013.2)};
    // The wind pointer of profile 1 stands here again and adds no entry, while the separate 4.0
    // does. Leq 50.0 is left out, since Leq 45.0 of profile 1 already stands for that name.
    values[2] = {std::make_shared<RainFlag>(true), wind, std::make_shared<WindSpeed>(4.0), std::make_shared<Leq>(50.0)};
    std::vector<std::string> listed;
    for (const auto& v : Measurement::getValues(values)) listed.push_back(v->name() + " " + replyText(v->value()));
    EXPECT_EQ(listed, (std::vector<std::string>{"Leq 45.0", "Pressure 1013.2", "Rain flag true", "Wind speed 3.5",
                                                "Wind speed 4.0"}));
}
