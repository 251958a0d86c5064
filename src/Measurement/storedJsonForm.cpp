/*
 * Writes a reading as a JSON object and builds it again from one. encodeEntry() keeps the raw
 * replies, the spectrum and the context, and stores values only for a reading that was not parsed,
 * because decodeEntry() gets the others by running parse() on the stored replies. The helpers
 * ending in Field write the parts; those starting with read check the JSON type of what they take
 * and fail through bad(). A null reading is stored as the JSON null and comes back as a null
 * pointer.
 */
#include "Measurement/storedJsonForm.h"

#include "Measurement/MeteoMeasurementValues.h"
#include "Measurement/storedMeasurement.h"
#include "common/jsonText.h"
#include "common/requestJson.h"
#include "common/base64.h"

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace quorral {

namespace {

// Written as "v" and compared by decodeEntry(), which refuses any other number. Raising it makes
// rows already stored unreadable unless decoding of the old form is kept beside the new.
constexpr int formatVersion = 1;

[[noreturn]] void bad(const std::string& what) { notAStoredReading(what); }

// ---- texts: kept byte for byte ------------------------------------------

// A text as a JSON string; bytes that are not UTF-8 (an instrument's reply
// may hold any) go as {"base64": ...}.
Json textField(const std::string& text) {
    // A text that the UTF-8 repair would change holds invalid bytes. For example, "A" followed by
    // the byte 0xFF goes as {"base64": "Qf8="}.
    if (toValidUtf8(text) == text) return text;
    return Json::object({{"base64", base64Encode(text)}});
}

std::string readText(const Json& j, const char* what) {
    if (j.is_string()) return j.get<std::string>();
    // An object with further keys is refused. The contains() test has to come before j["base64"],
    // as indexing a const object needs the key to exist.
    if (j.is_object() && j.size() == 1 && j.contains("base64") && j["base64"].is_string()) {
        const auto bytes = base64Decode(j["base64"].get_ref<const std::string&>());
        return std::string(bytes.begin(), bytes.end());
    }
    bad(what);
}

// ---- numbers: NaN and infinities as texts ---------------------------------

Json numberField(double d) {
    // JSON has no number for these. The three spellings must match those in readNumber().
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    return d;
}

double readNumber(const Json& j, const char* what) {
    // Whole numbers are taken as well; a text other than the three spellings ends in the failure
    // below.
    if (j.is_number()) return j.get<double>();
    if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
        if (s == "inf") return std::numeric_limits<double>::infinity();
        if (s == "-inf") return -std::numeric_limits<double>::infinity();
    }
    bad(what);
}

// A value as read (a number, a list of numbers, a truth value or "N/A"),
// in a form the value classes read back to the same.
Json valueField(const Json& v) {
    // Only floats can be NaN or infinite, so whole numbers, texts and truth values pass unchanged.
    // Lists go item by item: [1.5, NaN] becomes [1.5, "nan"].
    if (v.is_number_float()) return numberField(v.get<double>());
    if (v.is_array()) {
        Json out = Json::array();
        for (const auto& e : v) out.push_back(valueField(e));
        return out;
    }
    return v;
}

// Returns a reference into object, which must outlive it. A missing key is a failure even where
// null is allowed, as for spectrumtype.
const Json& member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) bad(std::string("missing ") + key);
    return *it;
}

bool readBool(const Json& j, const char* what) {
    if (!j.is_boolean()) bad(what);
    return j.get<bool>();
}

// ---- the reading's kind -------------------------------------------------

const char* kindName(MeasurementType type) {
    // These names are stored in the rows, so readKind() must know each of them, and a renamed one
    // would make older rows fail.
    switch (type) {
        case MeasurementType::SOUND: return "SOUND";
        case MeasurementType::VIBRATION: return "VIBRATION";
        case MeasurementType::METEO: return "METEO";
    }
    throw std::invalid_argument("unknown measurement type");
}

MeasurementType readKind(const Json& j) {
    // The comparison is false for any JSON value that is not this text, so a number or null also
    // ends at bad().
    if (j == "SOUND") return MeasurementType::SOUND;
    if (j == "VIBRATION") return MeasurementType::VIBRATION;
    if (j == "METEO") return MeasurementType::METEO;
    bad("kind");
}

// ---- weather values, the only values stored as values ----------------------

using MeteoMaker = std::function<std::shared_ptr<const Value>(const Json&)>;

// Wraps the constructor of T in one common callable type, so that different weather classes fit in
// one table.
template <class T>
MeteoMaker meteoMaker() {
    return [](const Json& v) { return std::make_shared<const T>(v); };
}

// Each weather class by its name; a value of one of them is made again as
// that class.
const std::unordered_map<std::string, std::pair<std::string, MeteoMaker>>& meteoClasses() {
    // Built once, at the first call, and then shared. Each name leads to the unit that goes with
    // its class and to the maker of that class; readProfileValues() needs both to match.
    static const std::unordered_map<std::string, std::pair<std::string, MeteoMaker>> table = [] {
        namespace n = meteonames;
        std::unordered_map<std::string, std::pair<std::string, MeteoMaker>> t;
        t[n::windDirection] = {n::degree, meteoMaker<WindDirection>()};
        t[n::windSpeed] = {n::metrePerSecond, meteoMaker<WindSpeed>()};
        t[n::pressure] = {n::hectopascal, meteoMaker<Pressure>()};
        t[n::humidity] = {n::percent, meteoMaker<Humidity>()};
        t[n::temperature] = {n::degreeCelsius, meteoMaker<Temperature>()};
        t[n::dewPoint] = {n::degreeCelsius, meteoMaker<DewPoint>()};
        t[n::rainAccumulation] = {n::millimetre, meteoMaker<RainAccumulation>()};
        t[n::rainIntensity] = {n::millimetrePerHour, meteoMaker<RainIntensity>()};
        t[n::rainFlag] = {n::none, meteoMaker<RainFlag>()};
        return t;
    }();
    return table;
}

Json profileValuesField(const ProfileValues& values) {
    Json out = Json::array();
    for (const auto& [profile, list] : values) {
        Json items = Json::array();
        for (const auto& v : list) {
            // The cast gives null for a value of any other class. Such a value is refused here,
            // since reading it back would turn it into a weather value; a null pointer is refused
            // too, under the name "(none)".
            if (!v || !dynamic_cast<const MeteoValue*>(v.get())) {
                throw std::invalid_argument("cannot store the value " + (v ? v->name() : std::string("(none)")) +
                                            " of a reading that was not parsed");
            }
            items.push_back(Json::object({{"name", textField(v->name())},
                                          {"value", valueField(v->originalValue())},
                                          {"unit", textField(v->originalUnit())}}));
        }
        // The profile number goes inside the object because JSON keys can only be texts. A profile
        // without values still gets its entry, with an empty list.
        out.push_back(Json::object({{"profile", profile}, {"values", std::move(items)}}));
    }
    return out;
}

ProfileValues readProfileValues(const Json& j) {
    if (!j.is_array()) bad("values");
    ProfileValues out;
    for (const auto& entry : j) {
        if (!entry.is_object()) bad("values");
        const Json& profile = member(entry, "profile");
        if (!profile.is_number_integer()) bad("profile");
        const auto number = profile.get<long long>();
        // Checked before the number is narrowed to int: 4294967296 would otherwise become profile
        // 0.
        if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) bad("profile");
        const Json& items = member(entry, "values");
        if (!items.is_array()) bad("values");
        // Creates the profile even if no items follow. When a profile appears twice, its values
        // are joined in one list.
        auto& list = out[static_cast<int>(number)];
        for (const auto& item : items) {
            if (!item.is_object()) bad("value");
            const auto name = readText(member(item, "name"), "value name");
            const auto unit = readText(member(item, "unit"), "value unit");
            const Json& given = member(item, "value");
            const auto known = meteoClasses().find(name);
            // The makers are given the value but not the unit, so a known name with a different
            // unit becomes a plain MeteoValue, which keeps the stored unit.
            if (known != meteoClasses().end() && known->second.first == unit) {
                list.push_back(known->second.second(given));
            } else {
                list.push_back(std::make_shared<const MeteoValue>(given, unit, name));
            }
        }
    }
    return out;
}

// ---- the parts of a reading ---------------------------------------------------

Json identityField(const DeviceInfo& d) {
    // readIdentity() requires every member written here. A member added to both would make it
    // refuse rows stored before, unless it is allowed to be missing there.
    return Json::object({{"serial", textField(d.serial)},
                         {"type", textField(d.type)},
                         {"subtype", textField(d.subtype)},
                         {"firmware", textField(d.firmware)},
                         {"deviceName", textField(d.deviceName)},
                         {"memorySize", textField(d.memorySize)},
                         {"name", textField(d.name)}});
}

std::shared_ptr<DeviceInfo> readIdentity(const Json& j) {
    if (!j.is_object()) bad("deviceInfo");
    auto d = std::make_shared<DeviceInfo>();
    d->serial = readText(member(j, "serial"), "serial");
    d->type = readText(member(j, "type"), "type");
    d->subtype = readText(member(j, "subtype"), "subtype");
    d->firmware = readText(member(j, "firmware"), "firmware");
    d->deviceName = readText(member(j, "deviceName"), "deviceName");
    d->memorySize = readText(member(j, "memorySize"), "memorySize");
    d->name = readText(member(j, "name"), "name");
    return d;
}

Json spectrumField(const RawSpectrum& s) {
    Json levels = Json::array();
    for (double level : s.levels) levels.push_back(numberField(level));
    return Json::object({{"levels", std::move(levels)},
                         {"fftSeparation", orNull(s.fftSeparation, numberField)},
                         {"fft", orNull(s.fft)}});
}

RawSpectrum readSpectrum(const Json& j) {
    if (!j.is_object()) bad("spectrum");
    RawSpectrum s;
    const Json& levels = member(j, "levels");
    if (!levels.is_array()) bad("spectrum levels");
    s.levels.reserve(levels.size());
    for (const auto& level : levels) s.levels.push_back(readNumber(level, "spectrum level"));
    const Json& separation = member(j, "fftSeparation");
    // A null leaves the optional empty, which is not the same as 0 or, for fft below, false:
    // SpectrumParser::parse() refuses a spectrum where either is empty.
    if (!separation.is_null()) s.fftSeparation = readNumber(separation, "fftSeparation");
    const Json& fft = member(j, "fft");
    if (!fft.is_null()) s.fft = readBool(fft, "fft");
    return s;
}

std::vector<long long> readRollingTimes(const Json& j) {
    if (!j.is_array()) bad("rt");
    std::vector<long long> out;
    out.reserve(j.size());
    for (const auto& e : j) {
        // A fraction such as 1.5 is refused, not cut to 1.
        if (!e.is_number_integer()) bad("rt");
        out.push_back(e.get<long long>());
    }
    return out;
}

}  // namespace

std::string encodeEntry(const Measurement* reading) {
    if (!reading) return "null";
    const Measurement& m = *reading;
    // The presence of general_values is taken as the sign that the reading was parsed; it decides
    // whether values are written and how decodeEntry() restores them.
    const bool parsed = m.general_values != nullptr;
    Json out = Json::object();
    out["v"] = formatVersion;
    out["deviceInfo"] = identityField(*m.context.deviceInfo);
    out["active"] = m.context.Active;
    out["time"] = numberField(m.context.time);
    out["kind"] = kindName(m.context.type);
    out["strvalue"] = textField(m.strvalue);
    out["strgeneral"] = textField(m.strgeneral);
    out["straveraged"] = textField(m.straveraged);
    out["spectrum"] = spectrumField(m.spectrumvalues);
    out["spectrumtype"] = orNull(m.spectrumtype, textField);
    out["disconnected"] = m.disconnected;
    out["rt"] = m.rt;
    out["parsed"] = parsed;
    if (!parsed) {
        out["values"] = profileValuesField(m.values);
        out["avergaedvalues"] = profileValuesField(m.avergaedvalues);
    }
    return out.dump();
}

std::shared_ptr<const Measurement> decodeEntry(std::string_view text) {
    Json j;
    try {
        // The JSON reader's own error is turned into the failure used for other damaged rows, so
        // callers meet one kind of error for both.
        j = readRequestJson(text);
    } catch (const RequestJsonError& e) {
        bad(e.what());
    }
    if (j.is_null()) return nullptr;
    if (!j.is_object()) bad("not an object");
    // Checked before the other members, so that a row of another version is reported as such and
    // not as one with a missing member.
    if (member(j, "v") != formatVersion) bad("unknown version");

    MeasurementArgs args;
    args.deviceInfo = readIdentity(member(j, "deviceInfo"));
    if (readBool(member(j, "active"), "active")) args.status.push_back('1');
    args.measurementType = readKind(member(j, "kind"));
    args.values = readText(member(j, "strvalue"), "strvalue");
    args.general = readText(member(j, "strgeneral"), "strgeneral");
    args.averaged = readText(member(j, "straveraged"), "straveraged");
    args.spectrumval = readSpectrum(member(j, "spectrum"));
    args.disconnected = readBool(member(j, "disconnected"), "disconnected");
    args.rollingtimes = readRollingTimes(member(j, "rt"));
    // The spectrum type goes in by its name below, not by its code.
    auto m = std::make_shared<Measurement>(std::move(args));
    // Replaces the time the constructor left with the stored one. Time and spectrum type are set
    // before parse() runs, so that it finds the stored ones in place.
    m->context.time = readNumber(member(j, "time"), "time");
    const Json& spectrumtype = member(j, "spectrumtype");
    m->spectrumtype = spectrumtype.is_null() ? std::nullopt : std::optional(readText(spectrumtype, "spectrumtype"));

    if (readBool(member(j, "parsed"), "parsed")) {
        // The values are made again from the stored replies, so they follow the present parsing
        // code and not the code that ran when the row was written.
        m->parse();
    } else {
        m->values = readProfileValues(member(j, "values"));
        m->avergaedvalues = readProfileValues(member(j, "avergaedvalues"));
    }
    return m;
}

}  // namespace quorral
