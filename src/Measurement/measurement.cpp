/*
 * Holds one poll's raw replies and turns them into the records clients receive. Construction
 * stores the replies as text and resolves only the spectrum type name; parsing is a separate step
 * that first makes the settings from the general reply and then reads both result replies against
 * them. The record builders start from the same header, merge in extra fields and add the chosen
 * values, so averaged and spectrum records need a parsed reading, while the plain record of an
 * unparsed one simply has no results. Equality and hashing rest on the current-results reply,
 * serial and time alone.
 */
#include "Measurement/measurement.h"

#include "Measurement/spectrumParser.h"
#include "constants.h"
#include "logger.h"
#include "common/dateTime.h"
#include "common/wholeNumber.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace quorral {

namespace {

// An entry of additional replaces one of the same key already in record, so a caller can override
// a header field; anything but an object, null included, adds nothing.
void merge(Json& record, const Json& additional) {
    if (!additional.is_object()) return;
    for (const auto& [key, value] : additional.items()) record[key] = value;
}

}  // namespace

Json MeasurementRecord::toJson() const {
    Json out = fields;
    Json list = Json::array();
    for (const auto& v : results) list.push_back(v->get());
    out["results"] = std::move(list);
    return out;
}

// A null deviceInfo is replaced by an empty one, because the header, the settings, equality and
// the hash dereference it without a check. Only the exact status "1" makes the reading active. The
// time is not among the arguments, so whoever needs it sets context.time afterwards.
Measurement::Measurement(MeasurementArgs args)
    : strvalue(std::move(args.values)),
      strgeneral(std::move(args.general)),
      straveraged(std::move(args.averaged)),
      context{.deviceInfo = args.deviceInfo ? std::move(args.deviceInfo) : std::make_shared<DeviceInfo>(),
              .Active = args.status == "1",
              .type = args.measurementType},
      spectrumvalues(std::move(args.spectrumval)),
      disconnected(args.disconnected),
      rt(std::move(args.rollingtimes)) {
    // Three outcomes: no code gives "unknown type", a known code gives its name, and a code that
    // fails to parse or look up is logged and leaves spectrumtype without a value. The reading is
    // still made then, but get_spectrum throws for it.
    if (args.spectrumtype.empty()) {
        spectrumtype = "unknown type";
    } else {
        try {
            spectrumtype = constants().spectrumTypeName(parseInteger(args.spectrumtype));
        } catch (const std::exception& e) {
            logger().error("Error spectrumtype", args.spectrumtype);
            logger().error(e.what());
        }
    }
}

Measurement& Measurement::parse() { return parse(settingsOf(strgeneral, context, rt)); }

// The instrument type picks the parser of the general reply; types other than the two named here
// use parseGeneral's default.
std::shared_ptr<MeasurementGeneral> Measurement::settingsOf(const std::string& strgeneral,
                                                            const MeasurementContext& context,
                                                            const std::vector<long long>& rt) {
    const auto& type = context.deviceInfo->type;
    MeasurementGeneral general;
    if (type == "346") {
        general = MeasurementParser::parseGeneral(strgeneral, context, General346Parser());
    } else if (type == "746") {
        general = MeasurementParser::parseGeneral(strgeneral, context, General746Parser());
    } else {
        general = MeasurementParser::parseGeneral(strgeneral, context);
    }
    auto settings = std::make_shared<MeasurementGeneral>(std::move(general));
    // Set after parsing, so the rolling times given by the caller win over whatever the parser
    // left in this field.
    settings->rollingtimes = rt;
    return settings;
}

// The settings must be in place first, as both result replies are parsed against them. They are
// shared, not copied, so a later change to them shows in every reading holding the same pointer.
Measurement& Measurement::parse(std::shared_ptr<MeasurementGeneral> general, ValueCache* cache) {
    general_values = std::move(general);
    values = MeasurementParser::parse_measurement(strvalue, general_values, context, cache);
    avergaedvalues = MeasurementParser::parse_measurement(straveraged, general_values, context, cache);
    return *this;
}

// "status" tells whether the instrument is still there and "measurement" whether it is running: a
// connected instrument whose status was "0" gives "ok" and "stop".
Json Measurement::construct_header() const {
    Json header = Json::object();
    header["serial"] = context.deviceInfo->serial;
    header["type"] = context.deviceInfo->name;
    header["status"] = disconnected ? "disconnected" : "ok";
    header["measurement"] = context.Active ? "start" : "stop";
    header["measurementMode"] = measurementTypeValue(context.type);
    return header;
}

std::vector<std::shared_ptr<const Value>> Measurement::_getUnique(const ProfileValues& values) {
    // Every value, ordered by name and, within a name, by profile. Of the
    // values of one name the first is kept, and a later one only when it
    // equals none kept before it (operator== on values): neither is a
    // measured value and it is not the same value again.
    struct Item {
        // Points into the caller's lists, which stay unchanged while the items are in use; this
        // spares copying a shared pointer for each value that is dropped.
        const std::shared_ptr<const Value>* value;
        bool measured;
        std::size_t at;  // its place among all values
    };
    std::vector<Item> items;
    for (const auto& [profile, list] : values) {
        for (const auto& v : list) {
            items.push_back({&v, v->measured(), items.size()});
        }
    }
    // std::sort does not keep the order of equal elements, so the place among all values breaks
    // ties and keeps the earlier profile first.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        const int order = (*a.value)->name().compare((*b.value)->name());
        return order != 0 ? order < 0 : a.at < b.at;
    });
    std::vector<std::shared_ptr<const Value>> unique;
    unique.reserve(items.size());
    // Each round handles one run of equal names, from up to to, and keptFrom marks where that
    // name's kept values begin in unique.
    for (std::size_t from = 0; from < items.size();) {
        const std::string& name = (*items[from].value)->name();
        const std::size_t keptFrom = unique.size();
        bool measuredKept = false;
        std::size_t to = from;
        for (; to < items.size() && (*items[to].value)->name() == name; ++to) {
            const Item& item = items[to];
            const bool kept = unique.size() > keptFrom;
            // A measured value is kept only as the first of its name, and nothing of that name
            // follows it. Unmeasured values can be kept side by side: if profiles 1 and 2 hold the
            // same object a and profile 3 another object b, a and b are kept.
            if (measuredKept || (item.measured && kept)) continue;
            if (std::any_of(unique.begin() + static_cast<std::ptrdiff_t>(keptFrom), unique.end(),
                            [&item](const auto& k) { return k.get() == item.value->get(); })) {
                continue;
            }
            unique.push_back(*item.value);
            measuredKept = item.measured;
        }
        from = to;
    }
    return unique;
}

std::vector<std::shared_ptr<const Value>> Measurement::getValues(const ProfileValues& values,
                                                                 const std::vector<std::string>& requestedlist) {
    auto unique = _getUnique(values);
    if (requestedlist.empty()) return unique;
    // Filtering keeps the order by name, not that of the request, and a requested name without a
    // value is left out silently.
    std::erase_if(unique, [&](const auto& v) {
        return std::find(requestedlist.begin(), requestedlist.end(), v->name()) == requestedlist.end();
    });
    return unique;
}

MeasurementRecord Measurement::_get_common(const ProfileValues& values, const std::vector<std::string>& requestedlist,
                                           const Json& additional_header) const {
    MeasurementRecord record;
    record.fields = construct_header();
    merge(record.fields, additional_header);
    record.results = getValues(values, requestedlist);
    return record;
}

MeasurementRecord Measurement::get(const std::vector<std::string>& requestedlist) const {
    return _get_common(values, requestedlist);
}

MeasurementRecord Measurement::getaveraged(const std::vector<std::string>& requestedlist) const {
    if (!general_values) throw std::logic_error("the measurement has not been parsed");
    return _get_common(avergaedvalues, requestedlist,
                       Json::object({{"integration period", general_values->strintegrationperiod}}));
}

MeasurementRecord Measurement::get_spectrum(const Json& additional_header) const {
    if (!general_values) throw std::logic_error("the measurement has not been parsed");
    if (!spectrumtype) throw std::logic_error("the measurement has no spectrum type");
    MeasurementRecord record;
    record.fields = construct_header();
    merge(record.fields, additional_header);
    // Written after the merge, so these two labels replace entries of the same key from
    // additional_header.
    record.fields["resultType"] = *spectrumtype;
    const auto& type = context.deviceInfo->type;
    if (context.type == MeasurementType::SOUND) {
        record.fields["resultLabel"] = general_values->spectrumFilter;
    } else if (context.type == MeasurementType::VIBRATION) {
        bool fft = false;
        // Only these two types can yield "FFT". With nothing read at all the label cannot be
        // decided, hence the throw; if only the fft flag is missing, the label is "RMS".
        if (type == "624" || type == "627") {
            const auto& s = spectrumvalues;
            if (!s.fft && !s.fftSeparation && s.levels.empty()) throw std::out_of_range("the spectrum list is empty");
            fft = s.fft.value_or(false);
        }
        record.fields["resultLabel"] = fft ? "FFT" : "RMS";
    }
    record.results = SpectrumParser::parse(spectrumvalues, type, context.type == MeasurementType::VIBRATION,
                                           *spectrumtype, general_values);
    return record;
}

std::string Measurement::text() const {
    try {
        using namespace std::chrono;
        // Rounding to whole microseconds keeps the floating-point error of the product from
        // cutting one off: 1.5 seconds become 1500000.
        const auto micros = microseconds(std::llround(context.time * 1e6));
        const auto when = localDateTime(system_clock::time_point(duration_cast<system_clock::duration>(micros)));
        return "Measurement done with: " + context.deviceInfo->type + " : " + context.deviceInfo->serial +
               " Value: " + strvalue + "at: " + isoDateTimeText(when);
    } catch (const std::exception& e) {
        logger().error(e.what());
        return "";
    }
}

bool operator==(const Measurement& a, const Measurement& b) {
    return a.strvalue == b.strvalue && a.context.deviceInfo->serial == b.context.deviceInfo->serial &&
           a.context.time == b.context.time;
}

}  // namespace quorral

// Uses the same three fields as operator==, which must stay so: equal readings have to hash alike
// for unordered containers to find them. Changing one of these fields while a reading is a key
// would lose it there.
std::size_t std::hash<quorral::Measurement>::operator()(const quorral::Measurement& m) const noexcept {
    std::size_t seed = std::hash<std::string>{}(m.strvalue);
    const auto combine = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    combine(std::hash<std::string>{}(m.context.deviceInfo->serial));
    combine(std::hash<double>{}(m.context.time));
    return seed;
}
