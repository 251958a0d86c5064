/*
 * Checks how a reading made from reply texts is parsed and reported. The constructor already
 * settles the identity, the active flag and the name of the spectrum type, so some tests never
 * call parse(); the values and settings texts need parse() before get(), getaveraged() and
 * get_spectrum() can report them. The helpers build an identity, a raw spectrum and one parsed
 * sound reading that several tests share. Records are compared as exact JSON text, so the order of
 * keys and the spelling of numbers count too.
 */
#include "Measurement/measurement.h"

#include "Measurement/MeteoMeasurementValues.h"
#include "Measurement/UnitConverter.h"
#include "common/jsonText.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using namespace quorral;
using quorral::test::CapturedLog;

namespace {

// The name, not the type, is what a record shows under "type", so type 342 appears there as "KV
// 342".
std::shared_ptr<DeviceInfo> identity(const std::string& type, const std::string& serial = "12345") {
    auto info = std::make_shared<DeviceInfo>();
    info->serial = serial;
    info->type = type;
    info->name = "KV " + type;
    return info;
}

RawSpectrum spectrumOf(std::vector<double> levels, double separation, bool fft) {
    RawSpectrum s;
    s.levels = std::move(levels);
    s.fftSeparation = separation;
    s.fft = fft;
    return s;
}

const char* settings342 = "#1,F2:1,F3:2,C1:1,C2:2,J3:1,f2,D1s,Xa2,X;";

// Gives a parsed reading with two profiles. In the settings the code stands before the colon and
// the profile after it: F2:1 and F3:2 give profile 1 the A filter and profile 2 the C filter,
// while C1:1 and C2:2 give them the F and S detectors. So M50.1 in profile 1 becomes LAFmax, and
// R40.3 in profile 2 becomes LCeq.
Measurement soundReading() {
    Measurement m({.values = "#2,1,R45.2,M50.1,2,R40.3;",
                   .deviceInfo = identity("342"),
                   .general = settings342,
                   .averaged = "#2,1,R44.0,2,M39.5;",
                   .spectrumval = spectrumOf({40.0, 41.5, 42.25}, 0.0, false),
                   .spectrumtype = "3",
                   .status = "1",
                   .rollingtimes = {60}});
    // Without this call the record would have no results, as only the texts are held so far.
    m.parse();
    return m;
}

std::vector<std::string> namesOf(const MeasurementRecord& record) {
    std::vector<std::string> out;
    for (const auto& v : record.results) out.push_back(v->name());
    return out;
}

}  // namespace

// Results are sorted by name in byte order, so LAFmax comes before LAeq because a capital F sorts
// before a small e.
TEST(Measurement, SoundReadingRecordGolden) {
    const auto m = soundReading();
    EXPECT_EQ(replyText(m.get().toJson()),
              R"({"serial": "12345", "type": "KV 342", "status": "ok", "measurement": "start", )"
              R"("measurementMode": "sound", "results": [{"name": "LAFmax", "value": 50.1, "unit": "dB"}, )"
              R"({"name": "LAeq", "value": 45.2, "unit": "dB"}, {"name": "LCeq", "value": 40.3, "unit": "dB"}]})");
    // The averaged reply is read with the same settings: M39.5 in profile 2 takes the C filter and
    // S detector and becomes LCSmax. The setting D1s supplies the integration period, which the
    // plain record above does not carry.
    EXPECT_EQ(replyText(m.getaveraged().toJson()),
              R"({"serial": "12345", "type": "KV 342", "status": "ok", "measurement": "start", )"
              R"("measurementMode": "sound", "integration period": "1s", "results": [)"
              R"({"name": "LAeq", "value": 44.0, "unit": "dB"}, {"name": "LCSmax", "value": 39.5, "unit": "dB"}]})");
    EXPECT_EQ(replyText(m.get_spectrum().toJson()),
              R"({"serial": "12345", "type": "KV 342", "status": "ok", "measurement": "start", )"
              R"("measurementMode": "sound", "resultType": "1/3 Octave", "resultLabel": "LAeq", "results": [)"
              R"({"name": "0.125", "value": 40.0, "unit": "dB"}, {"name": "0.25", "value": 41.5, "unit": "dB"}, )"
              R"({"name": "0.5", "value": 42.25, "unit": "dB"}]})");
    EXPECT_EQ(m.general_values->rollingtimes, (std::vector<long long>{60}));
}

TEST(Measurement, RequestedNamesInNameOrder) {
    const auto m = soundReading();
    // The order of the request has no effect, and a name the reading lacks, here LZeq, is left out
    // without an error.
    EXPECT_EQ(namesOf(m.get({"LCeq", "LAFmax", "LZeq"})), (std::vector<std::string>{"LAFmax", "LCeq"}));
    // An empty request means no filtering, not an empty record.
    EXPECT_EQ(namesOf(m.get({})), (std::vector<std::string>{"LAFmax", "LAeq", "LCeq"}));
}

// Both profiles have the A filter, so R45.2 and R40.3 are both LAeq; profile 1 comes first and its
// 45.2 stays. M41 has no rival and is kept from profile 2. With no detector setting its name has
// no detector letter: LAmax.
TEST(Measurement, FirstProfileWinsForOneName) {
    Measurement m({.values = "#2,1,R45.2,2,R40.3,M41;", .deviceInfo = identity("342"), .general = "#1,F2:1,F2:2;"});
    m.parse();
    const auto record = m.get();
    ASSERT_EQ(record.results.size(), 2u);
    EXPECT_EQ(record.results[0]->name(), "LAeq");
    EXPECT_EQ(record.results[0]->value(), 45.2);
    EXPECT_EQ(record.results[1]->name(), "LAmax");
}

TEST(Measurement, HeaderOfIdentityOnlyReadings) {
    const auto info = identity("742", "A1");
    // Never parsed and given no status, it still yields a full header with an empty result list.
    // "measurement" tells whether the instrument is measuring; "status" tells whether it is
    // connected.
    const Measurement placeholder({.deviceInfo = info});
    EXPECT_EQ(replyText(placeholder.get().toJson()),
              R"({"serial": "A1", "type": "KV 742", "status": "ok", "measurement": "stop", )"
              R"("measurementMode": "sound", "results": []})");
    const Measurement gone({.deviceInfo = info, .disconnected = true});
    EXPECT_EQ(gone.construct_header()["status"], "disconnected");
    // This compares pointers, so it holds only if the reading shares the caller's object instead
    // of copying it.
    EXPECT_EQ(gone.context.deviceInfo, info);  // the instrument's own record
    // With no averaged reply and no spectrum type there is nothing to report, and both calls throw
    // instead of giving an empty record.
    EXPECT_THROW(gone.getaveraged(), std::logic_error);
    EXPECT_THROW(gone.get_spectrum(), std::logic_error);

    // Active needs exactly "1". The text is not trimmed, so " 1" does not count, unlike a spectrum
    // type, where " 16 " is accepted.
    for (const std::string status : {"0", "", " 1", "11"}) {
        EXPECT_FALSE(Measurement({.status = status}).context.Active) << status;
    }
    EXPECT_TRUE(Measurement({.status = "1"}).context.Active);

    const Measurement vibration({.measurementType = MeasurementType::VIBRATION});
    EXPECT_EQ(vibration.construct_header()["measurementMode"], "vibrations");
    // With no identity given, the name is the prefix with an empty type after it.
    EXPECT_EQ(vibration.construct_header()["type"], "KV ");
}

TEST(Measurement, WeatherReading) {
    Measurement m({.status = "1", .measurementType = MeasurementType::METEO});
    // Made without an identity like the first one, to show that default identities are separate
    // objects. A shared default would let the serial set below leak into this reading.
    Measurement other({.status = "1", .measurementType = MeasurementType::METEO});
    m.context.deviceInfo->serial = "WS1";
    m.context.deviceInfo->name = "Weather station";
    // Weather values are put straight into profile 1 without parse(). They go in as wind speed,
    // then dew point, and come out sorted by name. The degree sign is expected as a JSON escape,
    // since the raw string keeps the backslash as text.
    m.values[1] = {std::make_shared<WindSpeed>(3.5), std::make_shared<DewPoint>(9.5)};
    EXPECT_EQ(replyText(m.get().toJson()),
              R"({"serial": "WS1", "type": "Weather station", "status": "ok", "measurement": "start", )"
              R"("measurementMode": "meteo", "results": [{"name": "Dew point", "value": 9.5, "unit": "\u00b0C"}, )"
              R"({"name": "Wind speed", "value": 3.5, "unit": "m/s"}]})");
    EXPECT_EQ(other.context.deviceInfo->serial, "");
    EXPECT_NE(other.context.deviceInfo, m.context.deviceInfo);
}

TEST(Measurement, SpectrumTypeName) {
    // Has to exist before the readings are made, because a bad spectrum type is logged by the
    // constructor.
    CapturedLog log;
    EXPECT_EQ(Measurement({.spectrumtype = "3"}).spectrumtype, "1/3 Octave");
    EXPECT_EQ(Measurement({.spectrumtype = " 16 "}).spectrumtype, "1/12 Octave");
    EXPECT_EQ(Measurement({.spectrumtype = ""}).spectrumtype, "unknown type");
    // A number that is not in the table is no error: it gets a fallback name and leaves the log
    // empty.
    EXPECT_EQ(Measurement({.spectrumtype = "99"}).spectrumtype, "unknown type");
    EXPECT_TRUE(log.lines().empty());

    // A text that is not a whole number leaves the name unset and logs two lines, the offending
    // text first. The reading stays usable: parse() and get() work, and only the spectrum record
    // is refused.
    Measurement bad({.spectrumtype = "3.5"});
    EXPECT_FALSE(bad.spectrumtype.has_value());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ERROR - Error spectrumtype 3.5");
    EXPECT_TRUE(lines[1].starts_with("ERROR - ")) << lines[1];
    bad.parse();
    EXPECT_NO_THROW(bad.get());
    EXPECT_THROW(bad.get_spectrum(), std::logic_error);
}

TEST(Measurement, SpectrumRecordLabelsAndHeader) {
    // The label follows the kind of measurement and the instrument type. The FFT flag changes it
    // for 624 but not for 742, which stays RMS, and a weather reading gets no label. Empty level
    // lists are enough, as the label does not depend on bands.
    const struct {
        std::string type;
        MeasurementType kind;
        RawSpectrum spectrum;
        std::optional<std::string> label;
    } cases[] = {
        {"624", MeasurementType::VIBRATION, spectrumOf({}, 0.25, true), "FFT"},
        {"627", MeasurementType::VIBRATION, spectrumOf({}, 1.0, false), "RMS"},
        {"742", MeasurementType::VIBRATION, spectrumOf({1.0, 2.0}, 0.25, true), "RMS"},
        {"342", MeasurementType::SOUND, spectrumOf({}, 0.0, false), "LAeq"},
        {"342", MeasurementType::METEO, spectrumOf({}, 0.0, false), std::nullopt},
    };
    for (const auto& c : cases) {
        Measurement m({.deviceInfo = identity(c.type), .general = "#1,f2;", .spectrumval = c.spectrum,
                       .measurementType = c.kind});
        m.parse();
        const auto record = m.get_spectrum().toJson();
        if (c.label) {
            EXPECT_EQ(record["resultLabel"], *c.label) << c.type;
        } else {
            EXPECT_FALSE(record.contains("resultLabel")) << c.type;
        }
    }

    Measurement m({.deviceInfo = identity("624"), .measurementType = MeasurementType::VIBRATION});
    m.parse();
    EXPECT_ANY_THROW(m.get_spectrum());  // no spectrum at all

    const auto sound = soundReading();
    // Extra fields are merged into the header: a known key such as "status" keeps its place and
    // gets the new value, while a new key such as "date" goes after the header and before the
    // result fields.
    const auto record = sound.get_spectrum(Json::object({{"status", "replaced"}, {"date", "2024-03-01"}})).toJson();
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"serial", "type", "status", "measurement", "measurementMode", "date",
                                              "resultType", "resultLabel", "results"}));
    EXPECT_EQ(record["status"], "replaced");
}

TEST(Measurement, RecordsAreNewEachTime) {
    const auto m = soundReading();
    auto first = m.get();
    // The record owns its fields, so erasing from it must not reach the reading or the next
    // record.
    first.fields.erase("measurement");
    first.fields.erase("measurementMode");
    EXPECT_TRUE(m.get().fields.contains("measurementMode"));

    // Converting a copy of a record's value leaves the reading's value as read.
    const auto converted = UnitConverter::converted(*first.results[0], UnitConverter::velocity);
    EXPECT_EQ(m.get().results[0]->unit(), "dB");
    EXPECT_EQ(m.get().results[0]->value(), 50.1);
    EXPECT_EQ(converted->unit(), "mm/s");
}

TEST(Measurement, EqualityAndText) {
    const auto info = identity("742", "99");
    const Measurement a({.values = "#2,1,R1;", .deviceInfo = info});
    Measurement b({.values = "#2,1,R1;", .deviceInfo = info});
    // Equality includes the time, so b needs a's exact time before the two can match; one second
    // apart is enough to differ.
    b.context.time = a.context.time + 1;
    EXPECT_TRUE(a == a);
    EXPECT_FALSE(a == b);
    b.context.time = a.context.time;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(std::hash<Measurement>{}(a), std::hash<Measurement>{}(b));

    // Dividing and multiplying by 60 in whole numbers drops the seconds, so the text must end in
    // "00". With no fraction the stamp is 19 characters long.
    b.context.time = static_cast<double>(std::time(nullptr) / 60 * 60);
    const std::string text = b.text();
    EXPECT_TRUE(text.starts_with("Measurement done with: 742 : 99 Value: #2,1,R1;at: ")) << text;
    EXPECT_EQ(text.size(), std::string("Measurement done with: 742 : 99 Value: #2,1,R1;at: ").size() + 19) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "00") << text;
    // A quarter second is exact in binary, so the six printed decimals are 250000 without
    // rounding. The fraction is printed when it is not zero.
    b.context.time += 0.25;
    EXPECT_EQ(b.text().substr(b.text().size() - 9), "00.250000");
}

TEST(MeasurementType, ValueTexts) {
    EXPECT_EQ(measurementTypeValue(MeasurementType::SOUND), "sound");
    EXPECT_EQ(measurementTypeValue(MeasurementType::VIBRATION), "vibrations");
    EXPECT_EQ(measurementTypeValue(MeasurementType::METEO), "meteo");
}
