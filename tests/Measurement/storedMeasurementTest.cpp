#include "Measurement/storedMeasurement.h"

#include "Measurement/MeteoMeasurementValues.h"
#include "Measurement/SoundValues.h"
#include "Measurement/UnitConverter.h"
#include "jsonText.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

using namespace quorral;

namespace {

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

RawSpectrum spectrum(int count, double separation = 0.0, bool fft = false) {
    RawSpectrum s;
    for (int i = 0; i < count; ++i) s.levels.push_back(30.0 + i * 0.37);
    s.fftSeparation = separation;
    s.fft = fft;
    return s;
}

// A result reply with the given letters in each of `profiles` profiles.
std::string resultReply(int profiles, const std::vector<std::string>& letters, double base) {
    std::string reply = "#2";
    for (int p = 1; p <= profiles; ++p) {
        reply += "," + std::to_string(p);
        for (std::size_t i = 0; i < letters.size(); ++i) {
            reply += "," + letters[i] + std::to_string(base + p + i * 0.1);
        }
    }
    return reply + ";";
}

std::shared_ptr<Measurement> parsed(MeasurementArgs args) {
    auto m = std::make_shared<Measurement>(std::move(args));
    m->parse();
    return m;
}

struct Sample {
    const char* what;
    std::function<std::shared_ptr<Measurement>()> make;
};

const std::vector<Sample>& samples() {
    static const std::vector<Sample> list = {
        {"sound, three profiles, third-octave spectrum",
         [] {
             const std::vector<std::string> letters = {"P", "M", "N", "S", "R", "U", "Y", "Z", "g", "h"};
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
             auto m = std::make_shared<Measurement>(
                 MeasurementArgs{.status = "1", .measurementType = MeasurementType::METEO});
             m->context.deviceInfo->serial = "WS1";
             m->context.deviceInfo->name = "Weather station";
             m->values[1] = {std::make_shared<WindDirection>(270.0), std::make_shared<WindSpeed>("nan"),
                             std::make_shared<Pressure>("broken"), std::make_shared<Humidity>(55.5),
                             std::make_shared<Temperature>(-3.25), std::make_shared<DewPoint>(-8.0),
                             std::make_shared<RainAccumulation>(0.0), std::make_shared<RainIntensity>("inf"),
                             std::make_shared<RainFlag>(true),
                             std::make_shared<MeteoValue>(Json::array({1.5, 2.5}), "x", "Custom")};
             return m;
         }},
        {"placeholder of a lost instrument, no spectrum",
         [] {
             return std::make_shared<Measurement>(
                 MeasurementArgs{.deviceInfo = identity("742", "S742"), .disconnected = true});
         }},
        {"reading without spectrum type name",
         [] {
             auto m = parsed({.values = "#2,1,R45.2;", .deviceInfo = identity("342", "S342"), .general = "#1,F2:1;"});
             m->spectrumtype.reset();
             return m;
         }},
        {"replies and identity that are not UTF-8",
         [] {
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

// What a call gives, or the text of its failure.
template <class F>
std::string outcome(F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        return std::string("failure: ") + e.what();
    }
}

std::string valuesText(const ProfileValues& values) {
    std::string out;
    for (const auto& [profile, list] : values) {
        out += "[" + std::to_string(profile) + "]";
        for (const auto& v : list) {
            out += std::string(typeid(*v).name()) + " " + replyText(v->get()) + ";";
            const auto converted = outcome([&] {
                return replyText(UnitConverter::converted(*v, std::string(UnitConverter::velocity))->get());
            });
            out += " -> " + converted + ";";
        }
    }
    return out;
}

std::string generalText(const std::shared_ptr<MeasurementGeneral>& g) {
    if (!g) return "none";
    Json out = Json::object();
    out["LEQ"] = g->LEQIntegration;
    out["filter"] = g->spectrumFilter;
    out["period"] = g->strintegrationperiod;
    out["peak"] = g->peakfilters;
    out["det"] = g->detectors;
    out["filters"] = g->filters;
    out["rt"] = g->rollingtimes;
    for (const auto& [key, setting] : g->other) {
        std::visit([&](const auto& v) { out["other"][key] = v; }, setting);
    }
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void expectSameReading(const Measurement& a, const Measurement& b, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(a.strvalue, b.strvalue);
    EXPECT_EQ(a.strgeneral, b.strgeneral);
    EXPECT_EQ(a.straveraged, b.straveraged);
    const DeviceInfo& x = *a.context.deviceInfo;
    const DeviceInfo& y = *b.context.deviceInfo;
    EXPECT_EQ(std::tie(x.serial, x.type, x.subtype, x.firmware, x.deviceName, x.memorySize, x.name),
              std::tie(y.serial, y.type, y.subtype, y.firmware, y.deviceName, y.memorySize, y.name));
    EXPECT_EQ(a.context.Active, b.context.Active);
    EXPECT_EQ(a.context.time, b.context.time);
    EXPECT_EQ(a.context.type, b.context.type);
    EXPECT_EQ(a.spectrumvalues.levels, b.spectrumvalues.levels);
    EXPECT_EQ(a.spectrumvalues.fftSeparation, b.spectrumvalues.fftSeparation);
    EXPECT_EQ(a.spectrumvalues.fft, b.spectrumvalues.fft);
    EXPECT_EQ(a.spectrumtype, b.spectrumtype);
    EXPECT_EQ(a.disconnected, b.disconnected);
    EXPECT_EQ(a.rt, b.rt);
    EXPECT_EQ(generalText(a.general_values), generalText(b.general_values));
    EXPECT_EQ(valuesText(a.values), valuesText(b.values));
    EXPECT_EQ(valuesText(a.avergaedvalues), valuesText(b.avergaedvalues));
    EXPECT_TRUE(a == b);

    // The records clients receive.
    const auto records = [](const Measurement& m) {
        return std::vector<std::string>{
            outcome([&] { return replyText(m.get().toJson()); }),
            outcome([&] { return replyText(m.get({"LAeq", "RMS X"}).toJson()); }),
            outcome([&] { return replyText(m.getaveraged().toJson()); }),
            outcome([&] { return replyText(m.get_spectrum(Json::object({{"extra", 1}})).toJson()); }),
            outcome([&] { return replyText(m.construct_header()); }),
            outcome([&] { return m.text(); }),
        };
    };
    EXPECT_EQ(records(a), records(b));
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
        EXPECT_EQ(encodeEntry(back.get()), stored) << sample.what;
    }
}

TEST(StoredMeasurement, AnEmptyEntryIsNull) {
    EXPECT_EQ(encodeEntry(nullptr), "null");
    EXPECT_EQ(decodeEntry("null"), nullptr);
}

TEST(StoredMeasurement, OnlyWeatherValuesOfAnUnparsedReadingCanBeStored) {
    Measurement m({.deviceInfo = identity("742", "S1")});
    m.values[1] = {std::make_shared<Leq>(45.0)};
    EXPECT_THROW(encodeEntry(&m), std::invalid_argument);
}

TEST(StoredMeasurement, TextsThatAreNoStoredReadingFail) {
    Json valid = parseJson(encodeEntry(samples().front().make().get()));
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
