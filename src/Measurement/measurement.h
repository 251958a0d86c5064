#pragma once
// One instrument's reading at one moment: the raw replies of one poll, the
// values parsed from them, and the records clients receive.
#include "Device/DeviceInfo.h"
#include "Measurement/MeasurementParser.h"
#include "Measurement/MeasurementValues.h"
#include "Measurement/measurementContext.h"
#include "Measurement/measurementGeneral.h"
#include "Measurement/measurementType.h"
#include "Measurement/rawSpectrum.h"
#include "common/json.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorral {

// A reading as a client receives it: the header keys "serial", "type",
// "status", "measurement", "measurementMode" and any further keys in
// `fields`, then "results", the reading's values. The values are the
// reading's own and are never to be converted in place: convert copies
// (UnitConverter::converted) and send their records.
struct MeasurementRecord {
    Json fields = Json::object();
    std::vector<std::shared_ptr<const Value>> results;

    // fields, then "results" as the values' records (in the place of a
    // "results" key already among fields, otherwise last).
    Json toJson() const;
};

// What a reading is made from. Every member may be left at its default;
// callers name the ones they give:
//   Measurement({.deviceInfo = info, .disconnected = true})
// A reply that the poll could not read is the empty text.
struct MeasurementArgs {
    std::string values;                       // current-results reply
    std::shared_ptr<DeviceInfo> deviceInfo;   // the instrument's identity; null: a new empty one
    std::string general;                      // general-settings reply
    std::string averaged;                     // averaged-results reply
    RawSpectrum spectrumval;                  // the spectrum as read
    std::string spectrumtype;                 // spectrum type code ("3"), empty when none
    std::string status;                       // "1" while the instrument measures
    bool disconnected = false;                // the instrument has gone
    std::vector<long long> rollingtimes;      // rolling-time periods in seconds
    MeasurementType measurementType = MeasurementType::SOUND;
};

class ValueCache;

class Measurement {
public:
    explicit Measurement(MeasurementArgs args = {});

    // Parses the settings and both result replies into general_values,
    // values and avergaedvalues. Never fails on the replies' content.
    Measurement& parse();
    // Parses the two result replies with settings already parsed from this
    // reading's strgeneral and rt (settingsOf), shared as they are.
    // With a cache, values made before under the same settings are taken
    // from it.
    Measurement& parse(std::shared_ptr<MeasurementGeneral> general, ValueCache* cache = nullptr);
    // The settings of a general-settings reply as parse() reads them for a
    // reading of this context, with the rolling times rt.
    static std::shared_ptr<MeasurementGeneral> settingsOf(const std::string& strgeneral,
                                                          const MeasurementContext& context,
                                                          const std::vector<long long>& rt);

    // The record of the current values, one per name, sorted by name; only
    // the requested names when requestedlist is not empty.
    MeasurementRecord get(const std::vector<std::string>& requestedlist = {}) const;
    // The record of the averaged values with "integration period" before
    // "results". Throws std::logic_error on a reading that was never parsed.
    MeasurementRecord getaveraged(const std::vector<std::string>& requestedlist = {}) const;
    // The record of the spectrum: the header, the entries of
    // additional_header, "resultType", "resultLabel" (sound and vibration
    // readings) and the labelled bands as "results". Throws when the reading
    // was never parsed, has no spectrum type name, or the spectrum cannot be
    // labelled.
    MeasurementRecord get_spectrum(const Json& additional_header = Json::object()) const;

    // The values of all profiles, the first value of each name (profiles in
    // ascending order), sorted by name; only the requested names when
    // requestedlist is not empty.
    static std::vector<std::shared_ptr<const Value>> getValues(const ProfileValues& values,
                                                               const std::vector<std::string>& requestedlist = {});

    // "serial", "type" (display name), "status", "measurement", "measurementMode".
    Json construct_header() const;

    // "Measurement done with: <type> : <serial> Value: <reply>at: <local time>".
    std::string text() const;

    std::string strvalue;
    std::string strgeneral;
    std::string straveraged;
    MeasurementContext context;
    RawSpectrum spectrumvalues;
    // The spectrum type's name, or none when the code was not a whole number.
    std::optional<std::string> spectrumtype;
    bool disconnected = false;
    std::vector<long long> rt;
    // Set by parse; null before.
    std::shared_ptr<MeasurementGeneral> general_values;
    ProfileValues values;
    ProfileValues avergaedvalues;

private:
    MeasurementRecord _get_common(const ProfileValues& values, const std::vector<std::string>& requestedlist,
                                  const Json& additional_header = Json::object()) const;
    static std::vector<std::shared_ptr<const Value>> _getUnique(const ProfileValues& values);
};

// Readings are equal when their current-results replies, serials and times are.
bool operator==(const Measurement& a, const Measurement& b);

}  // namespace quorral

template <>
struct std::hash<quorral::Measurement> {
    std::size_t operator()(const quorral::Measurement& m) const noexcept;
};
