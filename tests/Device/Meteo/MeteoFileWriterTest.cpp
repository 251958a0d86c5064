/*
 * Compares the bytes MeteoFileWriter produces with hand-computed ones: the headers written on
 * construction, the scaling of single fields, the layout of a record and the limit on records.
 * Sizes carry the tests: 36 fixed bytes and 609 of JSON make 645, and each record adds 34.
 */
#include "Device/Meteo/MeteoFileWriter.h"
#include "common/jsonText.h"
#include "testSupport.h"

#include <gtest/gtest.h>

namespace quorral {
namespace {

// Takes int because a value such as 0x83 does not fit a signed char and would be rejected as
// narrowing inside braces.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

TEST(MeteoFileWriter, HeadersAreTheFixedBytesAndA609ByteJsonText) {
    test::TempDir dir;
    { MeteoFileWriter writer(dir / "meteo.kvn"); }
    // The writer's scope has ended, so its destructor has run before the file is read.
    const std::string file = test::readFile(dir / "meteo.kvn");
    ASSERT_EQ(file.size(), 645u);
    EXPECT_EQ(file.substr(0, 36), bytes({0x4C, 0x75, 0x64, 0x76, 0x75, 0x65, 0x1A, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0,
                                         0,    0,    0x02, 0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0,
                                         0x61, 0x02, 0x00, 0x00}));
    const std::string json = file.substr(36);
    EXPECT_TRUE(json.starts_with("{\"Filename\":\"meteo.kvn\",\"FileDateTime\":\"")) << json;
    const Json parsed = parseJson(json);
    EXPECT_EQ(parsed["FileDateTime"], parsed["MeasureStart"]);
    EXPECT_EQ(parsed["FileDateTime"].get<std::string>().size(), 19u);
    EXPECT_EQ(parsed["Meteo"]["SoftwareVersion"], "1.01a");
    EXPECT_EQ(parsed["Meteo"]["MeteoRecord"].size(), 13u);
    EXPECT_EQ(json.find(' '), std::string::npos);
}

TEST(MeteoFileWriter, FieldsAreScaledRoundedHalfToEvenInTwosComplement) {
    // Little-endian results of value times scale: -12.5 gives -125, or 0xFF83; 0.25 gives 2.5,
    // rounded to the even 2; 3.35 gives 33.5, rounded to the even 34. 70000 is 0x11170 and keeps
    // only its low two bytes, 0x1170. A value beyond any integer range becomes zero.
    const std::vector<std::tuple<double, int, int, std::string>> cases = {
        {-12.5, 10, 2, bytes({0x83, 0xFF})}, {0.25, 10, 2, bytes({0x02, 0x00})}, {3.35, 10, 2, bytes({0x22, 0x00})},
        {987.6, 1, 2, bytes({0xDC, 0x03})},  {1.5, 100, 4, bytes({0x96, 0, 0, 0})}, {40, 1, 4, bytes({0x28, 0, 0, 0})},
        {70000, 1, 2, bytes({0x70, 0x11})},  {1e300, 10, 2, bytes({0, 0})},
    };
    for (const auto& [value, scale, width, expected] : cases)
        EXPECT_EQ(MeteoFileWriter::convertFloat(value, scale, width), expected) << value;
}

TEST(MeteoFileWriter, RecordsFollowTheLayoutAndTheFileClosesAfterThe41st) {
    test::TempDir dir;
    meteoData data{.windDir = 180, .windSpeed = 3.35, .pressure = 987.6, .humidity = 45.0, .temp = -12.5,
                   .dewPoint = -20.1, .rainAcc = 1.5, .rainIntensivity = 0.25, .rainFlag = true};
    EXPECT_EQ(MeteoFileWriter::record(data, 0),
              bytes({0, 0, 0, 0, 0x83, 0xFF, 0xDC, 0x03, 0xC2, 0x01, 0x22, 0x00, 0xB4, 0x00, 0x22, 0x00, 0, 0, 0, 0,
                     0x0A, 0x00, 0xFA, 0x00, 0x96, 0, 0, 0, 0, 0, 0, 0, 0x37, 0xFF}));
    MeteoFileWriter writer(dir / "meteo.kvn");
    for (int i = 0; i < MeteoFileWriter::maxRecords; ++i) writer.write(data);
    // The 42nd record is refused. The writer already closed the file after the 41st, so it can be
    // read below while `writer` still exists.
    EXPECT_THROW(writer.write(data), std::logic_error);
    const std::string file = test::readFile(dir / "meteo.kvn");
    ASSERT_EQ(file.size(), 645u + 41 * 34);
    // A record starts with its index in four bytes; the last one has index 40, or 0x28.
    EXPECT_EQ(file.substr(645 + 40 * 34, 4), bytes({0x28, 0, 0, 0}));
}

TEST(MeteoFileWriter, UncreatableFileThrows) {
    test::TempDir dir;
    // The directory is missing and is not created by the writer, so opening fails.
    EXPECT_THROW(MeteoFileWriter(dir / "missing" / "meteo.kvn"), std::system_error);
}

}  // namespace
}  // namespace quorral
