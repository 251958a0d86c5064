/*
 * Feeds MeteoParser sentences from the simulated station, most of them the `sample` with one field
 * changed, and checks the values, the log and the kind of failure. The parser works in stages: a
 * line of the wrong shape gives no values, then a field that is no number throws
 * MeteoConversionError, and only then does a wrong checksum give no values. The order shows
 * wherever a line has two faults.
 */
#include "Device/Meteo/MeteoParser.h"
#include "SimMeteo.h"
#include "common/mapNotation.h"
#include "testSupport.h"

#include <gtest/gtest.h>

namespace quorral {
namespace {

// The station's line as the reader hands it over: without its start byte.
std::string line(const std::vector<std::string>& fields, int checksumOffset = 0) {
    return sim::SimMeteo::sentence(fields, checksumOffset).substr(1);
}

// Eleven fields; the leading "Q" makes twelve in the sentence. The first nine become values, while
// the last two give none but still have to be numbers.
const std::vector<std::string> sample = {"180",      "003.35",  "0987.6", "045.0", "-012.5", "-020.1",
                                         "00001.50", "000.000", "N",      "0000",  "0000"};

std::vector<std::string> with(std::size_t index, std::string text) {
    auto fields = sample;
    fields[index] = std::move(text);
    return fields;
}

TEST(MeteoParser, SampleSentenceGivesTheNineValuesInOrder) {
    test::CapturedLog log;
    const std::string text = line(sample);
    // The text literal is split after \x03 because the compiler would otherwise read the following
    // "3D" as part of the same hex escape.
    ASSERT_EQ(text, "Q,180,003.35,0987.6,045.0,-012.5,-020.1,00001.50,000.000,N,0000,0000,\x03"
                    "3D\r\n");
    const auto values = MeteoParser().parse(text);
    ASSERT_EQ(values.size(), 9u);
    const std::vector<std::tuple<std::string, Json, std::string>> expected = {
        {"Wind direction", 180.0, "\u00b0"},    {"Wind speed", 3.35, "m/s"},    {"Pressure", 987.6, "hPa"},
        {"Humidity", 45.0, "%"},                {"Temperature", -12.5, "\u00b0C"}, {"Dew point", -20.1, "\u00b0C"},
        {"Rain accumulation", 1.5, "mm"},       {"Rain intensity", 0.0, "mm/h"}, {"Rain flag", false, ""}};
    // Position matters as much as content: the readings are compared by index, so a swapped pair
    // of values fails.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(values[i]->name(), std::get<0>(expected[i]));
        EXPECT_EQ(values[i]->value(), std::get<1>(expected[i]));
        EXPECT_EQ(values[i]->unit(), std::get<2>(expected[i]));
    }
    EXPECT_TRUE(log.contains("Parsing meteo string success: meteoData(windDir=180.0, windSpeed=3.35,"));
}

TEST(MeteoParser, LinesWithoutTheSentenceShapeGiveNoValues) {
    test::CapturedLog log;
    const std::string good = line(sample);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"start byte kept", "\x02" + good},
        {"thirteen fields", line([] {
             auto f = sample;
             f.push_back("1");
             return f;
         }())},
        {"empty field", line(with(9, ""))},
        {"lone line feed", "\n"},
        {"CR LF alone", "\r\n"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_TRUE(MeteoParser().parse(text).empty()) << name;
        EXPECT_TRUE(log.contains("Parsing meteo string: " + escapedText(text) + " failed")) << name;
    }
}

TEST(MeteoParser, ChecksumIsCheckedInEitherLetterCase) {
    test::CapturedLog log;
    // The checksum is the exclusive or of the bytes between the start and the end byte. Going from
    // 180 to 181 changes "0" to "1", one bit, and so turns 3D into 3C.
    std::string lower = line(with(0, "181"));
    // The two digits stand just before CR LF, hence four characters from the end.
    ASSERT_EQ(lower.substr(lower.size() - 4, 2), "3C");
    lower.replace(lower.size() - 4, 2, "3c");
    EXPECT_EQ(MeteoParser().parse(lower).size(), 9u);

    const std::string wrong = line(sample, 1);
    EXPECT_TRUE(MeteoParser().parse(wrong).empty());
    // The log shows decimal numbers: 0x3D is 61, and the sentence was sent with one more, 62.
    EXPECT_TRUE(log.contains("Checksum 61 != 62"));
    EXPECT_TRUE(log.contains("Parsing meteo string: " + escapedText(wrong) + " checksum failed"));
}

TEST(MeteoParser, RainFlagIsFalseOnlyForExactlyN) {
    // The flag is compared as it stands: neither case nor blanks are evened out, so " N" counts as
    // rain, although numbers may have blanks around them.
    for (const auto& [flag, expected] : std::vector<std::pair<std::string, bool>>{
             {"N", false}, {"Y", true}, {"n", true}, {" N", true}}) {
        const auto values = MeteoParser().parse(line(with(8, flag)));
        ASSERT_EQ(values.size(), 9u) << flag;
        EXPECT_EQ(values[8]->value(), expected) << flag;
    }
}

TEST(MeteoParser, FieldsThatAreNoNumbersFailEvenWithAWrongChecksum) {
    EXPECT_THROW(MeteoParser().parse(line(with(10, "00A0"))), MeteoConversionError);
    // Both faults at once: the exception shows that the numbers are converted before the checksum
    // is compared. "nan" is refused although some number parsers accept it.
    EXPECT_THROW(MeteoParser().parse(line(with(9, "nan"), 1)), MeteoConversionError);
    std::string badDigits = line(sample);
    // G is no hex digit, so the checksum field itself cannot be converted; this is an exception
    // and not a mismatch.
    badDigits.replace(badDigits.size() - 4, 2, "G1");
    EXPECT_THROW(MeteoParser().parse(badDigits), MeteoConversionError);
    // Blanks around a number, a sign and an exponent are fine.
    EXPECT_EQ(MeteoParser().parse(line(with(1, " +3.5e0 ")))[1]->value(), 3.5);
}

// A missing line end passes the check of the shape, so the failure comes as an exception from the
// checksum digits and not as an empty result.
TEST(MeteoParser, LineWithoutLineEndReadsTheWrongCharactersAsChecksum) {
    std::string text = line(sample);
    text.resize(text.size() - 2);
    // Counted from the end, the digits' places then hold "," and the end byte.
    EXPECT_THROW(MeteoParser().parse(text), MeteoConversionError);
}

}  // namespace
}  // namespace quorral
