/*
 * Checks that a reading survives storage: samples are built, turned into text, read back and
 * compared with the original. Two forms are covered, the plain JSON of encodeEntry and
 * decodeEntry, and the compact one of CompactEntry with encodeStored and decodeStored, which also
 * accepts rows in JSON form. The helpers at the top build instrument identities, spectra and reply
 * texts, and samples() combines them into readings from ordinary to damaged. Later tests take the
 * first sample as their good input and check shared layouts, null entries and the exceptions for
 * readings and texts that must be rejected.
 */
#include "Measurement/storedMeasurement.h"

#include "Measurement/MeteoMeasurementValues.h"
#include "Measurement/SoundValues.h"
#include "Measurement/UnitConverter.h"
#include "common/jsonText.h"
#include "Measurement/sameReading.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

using namespace quorral;
using quorral::test::expectSameReading;

namespace {

// Only type and serial vary between samples, and the name follows the type: "742" gives "KV 742".
// Each call makes a new object, so changing one sample's identity leaves the others alone.
std::shared_ptr<DeviceInfo> identity(const std::string& type, const std::string& serial) {
    auto info = std::make_shared<DeviceInfo>();
    info->serial = serial;
    info->type = type;
    info->subtype = "3";
    info->firmware = "1.02";
    info->deviceName = "north gate";
    info->memorySize = "8GB";
    info->name = "KV " + type;
    return info;
}

// Levels rise from 30 in steps of 0.37, so no two are equal and a lost or swapped one shows: a
// count of 3 gives 30, 30.37 and 30.74. A count of 0 leaves the list empty.
RawSpectrum spectrum(int count, double separation = 0.0, bool fft = false) {
    RawSpectrum s;
    for (int i = 0; i < count; ++i) s.levels.push_back(30.0 + i * 0.37);
    s.fftSeparation = separation;
    s.fft = fft;
    return s;
}

// A result reply with the given letters in each of `profiles` profiles.
std::string resultReply(int profiles, const std::vector<std::string>& letters, double base) {
    // The letter's index adds tenths and the profile adds whole numbers, so with up to ten letters
    // no value repeats. One profile with P and M and a base of 40 gives
    // "#2,1,P41.000000,M41.100000;".
    std::string reply = "#2";
    for (int p = 1; p <= profiles; ++p) {
        reply += "," + std::to_string(p);
        for (std::size_t i = 0; i < letters.size(); ++i) {
            reply += "," + letters[i] + std::to_string(base + p + i * 0.1);
        }
    }
    return reply + ";";
}

// Runs parse() before handing the reading on; samples that construct a Measurement themselves skip
// that step and stay unparsed.
std::shared_ptr<Measurement> parsed(MeasurementArgs args) {
    auto m = std::make_shared<Measurement>(std::move(args));
    m->parse();
    return m;
}

// Holds a factory instead of a finished reading, because the tests change what they get, such as
// its time. Each call of make yields a fresh object.
struct Sample {
    const char* what;
    std::function<std::shared_ptr<Measurement>()> make;
};

const std::vector<Sample>& samples() {
    // Built on the first call and shared from then on. The order matters to the tests that take
    // front(), the three-profile sound reading, as their good input.
    static const std::vector<Sample> list = {
        {"sound, three profiles, third-octave spectrum",
         [] {
             const std::vector<std::string> letters = {"P", "M", "N", "S", "R", "U", "Y", "Z", "g", "h"};
             // The members must be named in the order MeasurementArgs declares them, and those
             // left out keep their defaults.
             return parsed({.values = resultReply(3, letters, 40),
                            .deviceInfo = identity("742", "S742"),
                            .general = "#1,F2:1,F3:2,F4:3,C1:1,C2:2,C3:3,J3:1,f2,D1s,Xa2,X;",
                            .averaged = resultReply(3, letters, 50),
                            .spectrumval = spectrum(36),
                            .spectrumtype = "3",
                            .status = "1",
                            .rollingtimes = {60, 3600}});
         }},
        {"sound of type 346",
         [] {
             return parsed({.values = "#2,1,R45,M46,2,R47;",
                            .deviceInfo = identity("346", "S346"),
                            .general = "#1,F2:2,L1:2,C1:2,D15m;",
                            .averaged = "#2,1,R44,2,M48;",
                            .spectrumval = spectrum(12),
                            .spectrumtype = "2",
                            .status = "0"});
         }},
        {"sound of type 746 with a band",
         [] {
             return parsed({.values = "#2,1,R45.5,h44.1;",
                            .deviceInfo = identity("746", "S746"),
                            .general = "#1,F2:1,A1,D1s;",
                            .averaged = "#2,1,R45.0;",
                            .spectrumval = spectrum(0, 1.5, true),
                            .spectrumtype = "6",
                            .status = "1",
                            .rollingtimes = {10}});
         }},
        {"vibration of type 342",
         [] {
             // The two replies differ in their profiles: the first carries 1 and 2, the averaged
             // one 1 and 3.
             return parsed({.values = "#2,1,R80,O81,f82,2,R90;",
                            .deviceInfo = identity("342", "V342"),
                            .general = "#1,F2:3;",
                            .averaged = "#2,1,R70,3,P71;",
                            .spectrumval = spectrum(108),
                            .spectrumtype = "3",
                            .status = "1",
                            .measurementType = MeasurementType::VIBRATION});
         }},
        {"vibration of type 624, FFT",
         [] {
             // Profile 2 has the letter R with "x" where a number would stand, and the averaged
             // reply is empty. Such a reading must be stored and restored like the others.
             return parsed({.values = "#2,1,R80,d12.5,N3,2,Rx;",
                            .deviceInfo = identity("624", "V624"),
                            .general = "#1,F2:3;",
                            .averaged = "",
                            .spectrumval = spectrum(18, 0.25, true),
                            .spectrumtype = "6",
                            .status = "1",
                            .measurementType = MeasurementType::VIBRATION});
         }},
        {"weather",
         [] {
             // Weather readings have no reply text here: the values are put into profile 1 by hand
             // and parse() is not called, so storage has to carry the values themselves.
             auto m = std::make_shared<Measurement>(
                 MeasurementArgs{.status = "1", .measurementType = MeasurementType::METEO});
             m->context.deviceInfo->serial = "WS1";
             m->context.deviceInfo->name = "Weather station";
             // Some values are made from the texts "nan", "broken" and "inf" instead of numbers,
             // and the last holds a JSON list, so storage must keep more than plain numbers.
             m->values[1] = {std::make_shared<WindDirection>(270.0), std::make_shared<WindSpeed>("nan"),
                             std::make_shared<Pressure>("broken"), std::make_shared<Humidity>(55.5),
                             std::make_shared<Temperature>(-3.25), std::make_shared<DewPoint>(-8.0),
                             std::make_shared<RainAccumulation>(0.0), std::make_shared<RainIntensity>("inf"),
                             std::make_shared<RainFlag>(true),
                             std::make_shared<MeteoValue>(Json::array({1.5, 2.5}), "x", "Custom")};
             return m;
         }},
        {"a poll that read nothing",
         [] { return parsed({.deviceInfo = identity("742", "S742")}); }},
        {"placeholder of a lost instrument, no spectrum",
         [] {
             return std::make_shared<Measurement>(
                 MeasurementArgs{.deviceInfo = identity("742", "S742"), .disconnected = true});
         }},
        {"reading without spectrum type name",
         [] {
             auto m = parsed({.values = "#2,1,R45.2;", .deviceInfo = identity("342", "S342"), .general = "#1,F2:1;"});
             // Cleared after parse() has run, so the reading has its parsed values but no spectrum
             // type.
             m->spectrumtype.reset();
             return m;
         }},
        {"replies and identity that are not UTF-8",
         [] {
             // The bytes ff and fe never occur in UTF-8, c3 needs a continuation byte where "("
             // follows, and 80 is a continuation byte with no start. JSON text cannot hold them as
             // they are, yet they must come back unchanged.
             return parsed({.values = "#2,1,R45.2,M\xff\xfe;",
                            .deviceInfo = identity("342", "S\xc3("),
                            .general = "#1,F2:1,D1\x80;",
                            .averaged = std::string("#2,1,R4\0" "5;", 9),
                            .spectrumval = spectrum(3),
                            .spectrumtype = "1"});
         }},
    };
    return list;
}

}  // namespace

TEST(StoredMeasurement, AReadingComesBackWithTheSameFieldsAndRecords) {
    quorral::test::CapturedLog log;
    for (const auto& sample : samples()) {
        const auto original = sample.make();
        original->context.time = 1734567890.123457;
        const std::string stored = encodeEntry(original.get());
        EXPECT_NO_THROW(parseJson(stored)) << sample.what;  // plain JSON text
        const auto back = decodeEntry(stored);
        ASSERT_TRUE(back) << sample.what;
        expectSameReading(*original, *back, sample.what);
        // Encoding the restored reading again must give the same text, which also catches
        // differences in stored members that the comparison above might not look at.
        EXPECT_EQ(encodeEntry(back.get()), stored) << sample.what;
    }
}

TEST(StoredMeasurement, ACompactEntryGivesBackTheSameReadingFromMemoryAndFromTheFile) {
    quorral::test::CapturedLog log;
    for (const auto& sample : samples()) {
        SCOPED_TRACE(sample.what);
        const auto original = sample.make();
        original->context.time = 1734567890.123457;
        // The null second argument means there is no earlier layout to share, so the entry has to
        // bring its own.
        const auto entry = CompactEntry::of(original, nullptr);
        expectSameReading(*original, *entry->reading(), "in memory");
        const std::string stored = encodeStored(entry.get());
        const auto back = decodeStored(stored);
        ASSERT_TRUE(back);
        expectSameReading(*original, *back->reading(), "from the file");
        EXPECT_EQ(encodeStored(back.get()), stored);
        // Rows of the JSON form still load.
        expectSameReading(*original, *decodeStored(encodeEntry(original.get()))->reading(), "from the JSON form");
    }
    EXPECT_EQ(encodeStored(nullptr), "null");
    EXPECT_EQ(decodeStored("null"), nullptr);
}

TEST(StoredMeasurement, DamagedCompactTextsFail) {
    const auto original = samples().front().make();
    const std::string stored = encodeStored(CompactEntry::of(original, nullptr).get());
    // The first three texts come from a good one by cutting or adding bytes. The last two are
    // written by hand and announce lengths that their few bytes cannot satisfy.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"the mark alone", stored.substr(0, 1)},
        {"cut short", stored.substr(0, stored.size() - 1)},
        {"a byte more", stored + "x"},
        {"a length past the end", std::string("\x02\xff\xff\xff\xff\x0f", 6)},
        {"a length that never ends", std::string("\x02") + std::string(20, '\xff')},
    };
    // Cuts at 1, 8, 15 and so on, always short of the full length, so each added text is a true
    // prefix and must fail wherever the break falls.
    for (std::size_t cut = 1; cut < stored.size(); cut += 7) cases.push_back({"cut at " + std::to_string(cut), stored.substr(0, cut)});
    for (const auto& [what, text] : cases) {
        // The type matters: an exception not derived from std::runtime_error would fail the test
        // as surely as a successful read.
        EXPECT_THROW(decodeStored(text), std::runtime_error) << what;
    }
}

TEST(StoredMeasurement, EntriesOfOneInstrumentShareTheirLayoutWhileTheSettingsStay) {
    const auto first = samples().front().make();
    const auto a = CompactEntry::of(first, nullptr);
    // Offering the layout of a for the same reading must give that very layout back.
    const auto b = CompactEntry::of(first, a->layout());
    EXPECT_EQ(a->layout(), b->layout());
    // Works on a copy so that first keeps its settings. Only the settings reply differs, which is
    // enough for the offered layout to be turned down.
    auto changed = std::make_shared<Measurement>(*first);
    changed->strgeneral = "#1,F2:1;";
    EXPECT_NE(CompactEntry::of(changed, a->layout())->layout(), a->layout());
    // A layout read back from the file is shared when it holds the same.
    auto loaded = decodeStored(encodeStored(b.get()));
    // The loaded entry takes over the offered layout in place of its own because their content is
    // equal.
    loaded->shareLayout(a->layout());
    EXPECT_EQ(loaded->layout(), a->layout());
}

TEST(StoredMeasurement, AnEmptyEntryIsNull) {
    EXPECT_EQ(encodeEntry(nullptr), "null");
    EXPECT_EQ(decodeEntry("null"), nullptr);
}

TEST(StoredMeasurement, OnlyWeatherValuesOfAnUnparsedReadingCanBeStored) {
    // parse() is never called and the value is a sound level, so the reading must be refused while
    // it is being written, before any text exists that could not be read back.
    Measurement m({.deviceInfo = identity("742", "S1")});
    m.values[1] = {std::make_shared<Leq>(45.0)};
    EXPECT_THROW(encodeEntry(&m), std::invalid_argument);
}

TEST(StoredMeasurement, TextsThatAreNoStoredReadingFail) {
    Json valid = parseJson(encodeEntry(samples().front().make().get()));
    // Both helpers work on a copy of the valid object, so each text has a single member removed or
    // replaced and the failure can be traced to it.
    const auto without = [&](const char* key) {
        Json j = valid;
        j.erase(key);
        return j.dump();
    };
    const auto with = [&](const char* key, Json value) {
        Json j = valid;
        j[key] = std::move(value);
        return j.dump();
    };
    // Setting "parsed" to false fails because such a reading needs its values in the text, while a
    // parsed one is stored without them. The 100000 nested brackets must end in an exception and
    // not in an exhausted stack.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"cut short", valid.dump().substr(0, 100)},
        {"a number", "5"},
        {"a list", "[]"},
        {"another version", with("v", 2)},
        {"no identity", without("deviceInfo")},
        {"no replies", without("strvalue")},
        {"time as text", with("time", "noon")},
        {"unknown kind", with("kind", "RADIO")},
        {"rolling time with a fraction", with("rt", Json::array({1.5}))},
        {"broken base64", with("strvalue", Json::object({{"base64", "A"}}))},
        {"spectrum level as text", with("spectrum", Json::object({{"levels", {"x"}}, {"fftSeparation", nullptr},
                                                                  {"fft", nullptr}}))},
        {"unparsed without values", with("parsed", false)},
        {"values of another form", [&] {
             Json j = valid;
             // Goes one step past the case before: the lists are present, but profile 1 holds the
             // text "x" where its values belong.
             j["parsed"] = false;
             j["values"] = Json::array({Json::object({{"profile", 1}, {"values", "x"}})});
             j["avergaedvalues"] = Json::array();
             return j.dump();
         }()},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
    };
    for (const auto& [what, text] : cases) {
        EXPECT_THROW(decodeEntry(text), std::runtime_error) << what;
    }
}
