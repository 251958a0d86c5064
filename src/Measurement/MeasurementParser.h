#pragma once
// The parser of an instrument's general-settings and result replies, and
// the unit a reading's values are shown in.
#include "Measurement/GeneralParser.h"
#include "Measurement/MeasurementValues.h"
#include "Measurement/measurementContext.h"
#include "Measurement/measurementGeneral.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorral {

// The values of a reading by profile number, each profile's values in the
// order of the reply's items. Profile 0 holds the items of a reply without
// profile markers.
class ValueCache;

using ProfileValues = std::map<int, std::vector<std::shared_ptr<const Value>>>;

class MeasurementParser {
public:
    // Profile numbers above this do not count as profiles: a damaged reply
    // must not make the settings of millions of profiles.
    static constexpr int maxProfiles = 1000;

    // The settings of a general-settings reply ("#1," items ";"), read by
    // parser (the plain parser when none is given). Never fails: an item it
    // cannot read is logged and left out; a reply without its closing ";"
    // (cut short) is read as one without items.
    static MeasurementGeneral parseGeneral(const std::string& strmeasurement, const MeasurementContext& context,
                                           const GeneralParser& parser = defaultParser());

    // The largest number that ends an item beginning with "F" (F2:1 gives
    // 1, F2:12 gives 12), 0 when there is none.
    static int get_profiles_number(const std::vector<std::string>& general_values);

    // The values of a result reply ("#2," then per profile "," k "," and
    // its items, then ";"). "#2,?;", the empty reply and a reply without its
    // closing ";" (cut short, logged) give no profiles.
    // Never fails: a value that cannot be made is logged ("Error creating
    // measurement value ...") and left out; an item whose letter the model's
    // map lacks is skipped.
    // With a cache, values made before under the same settings are taken
    // from it.
    static ProfileValues parse_measurement(const std::string& strmeasurement, const GeneralPtr& general,
                                           const MeasurementContext& context, ValueCache* cache = nullptr);

    // The text of each profile of a reply without its head and closing
    // character, by profile number.
    static std::map<int, std::string> splitProfiles(const std::string& strmeasurement);

    static ProfileValues parse_profiles(const std::map<int, std::string>& valuesdict, const GeneralPtr& general,
                                        const MeasurementContext& context, ValueCache* cache = nullptr);

    // "dB" for sound; for vibration "m/s²" on types 342, 746 and 742,
    // otherwise "mm/s"; no unit for weather readings.
    static std::optional<std::string> getDesiredUnit(const MeasurementContext& context);

    static const GeneralParser& defaultParser();
};

}  // namespace quorral
