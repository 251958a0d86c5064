/*
 * Parses an instrument's settings and result replies into records and measurement values. A
 * settings reply is cut into items, its profiles are counted and a GeneralParser fills the record;
 * a result reply is split by profile, and each item goes to the maker that the letter table of the
 * model holds for its first character. The letter tables are shared by the whole process behind a
 * mutex, and values go through a ValueCache when the caller gives one. A reply cut short yields no
 * items.
 */
#include "Measurement/MeasurementParser.h"

#include "Device/DeviceMeasurementMap.h"
#include "Measurement/UnitConverter.h"
#include "Measurement/errorOncePerSource.h"
#include "Measurement/valueCache.h"
#include "logger.h"
#include "common/textLines.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace quorral {

namespace {

// The letter table of a model in one mode, made on first use and shared by
// every reading after it: tables never change once made.
const MeasurementMap& letterTable(const std::string& type, bool vibrations) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, bool>, std::unique_ptr<MeasurementMap>> tables;
    std::lock_guard lock(mutex);
    // The entry stays null when create throws, so the next call tries again. Returned references
    // stay valid as the map grows, because each table is owned through its own pointer.
    auto& table = tables[{type, vibrations}];
    if (!table) table = MeasurementMapFactory::create(type, vibrations);
    return *table;
}

// The maker stored under the letter, without copying it; null when none.
const ValueMaker* makerOf(const MeasurementMap& table, std::string_view letter) {
    for (const auto& [key, make] : table._map) {
        if (key == letter) return make ? &make : nullptr;
    }
    return nullptr;
}

std::vector<std::string> splitItems(std::string_view text) {
    const auto fields = splitFields(text);
    return {fields.begin(), fields.end()};
}

// A reply is whole when it ends with its closing ";". One cut short on the
// wire carries nothing usable: its last item may have lost characters.
bool incomplete(const std::string& reply) {
    if (reply.empty() || reply.back() == ';') return false;
    logger().warning("Incomplete reply without its closing \";\" left out: " + reply);
    return true;
}

// The items of a whole reply without its first `head` characters and its
// closing ";"; none for a reply cut short.
std::vector<std::string> bodyItems(const std::string& reply, std::size_t head) {
    if (incomplete(reply)) return {};
    // The comparison with `head` keeps the length from wrapping below zero: "#1;" has its end at
    // 2, before head 3, and gives an empty text.
    const std::size_t end = reply.empty() ? 0 : reply.size() - 1;
    return splitItems(end > head ? std::string_view(reply).substr(head, end - head) : std::string_view());
}

}  // namespace

const GeneralParser& MeasurementParser::defaultParser() {
    static const GeneralParser parser;
    return parser;
}

// The profiles are counted over all items first, because the parser needs the limit from the first
// item on, wherever the "F" items stand.
MeasurementGeneral MeasurementParser::parseGeneral(const std::string& strmeasurement,
                                                   const MeasurementContext& context, const GeneralParser& parser) {
    const auto items = bodyItems(strmeasurement, 3);
    return parser.parseGeneral(items, context, get_profiles_number(items));
}

// Takes the highest number at the end of an "F" item: "F1:1", "F2:2" and "F3:3" give 3. Numbers
// above maxProfiles are passed over, not cut down to it, and without a usable item the result is
// 0.
int MeasurementParser::get_profiles_number(const std::vector<std::string>& general_values) {
    int profiles = 0;
    for (const auto& item : general_values) {
        if (item.empty() || item.front() != 'F') continue;
        std::size_t start = item.size();
        while (start > 1 && item[start - 1] >= '0' && item[start - 1] <= '9') --start;
        if (start == item.size()) continue;
        const auto first = item.find_first_not_of('0', start);
        if (first == std::string::npos) continue;  // a run of zeros is 0
        // More than four digits after the leading zeros are skipped before std::stoi could
        // overflow.
        if (item.size() - first > 4) continue;
        const int number = std::stoi(item.substr(first));
        if (number <= maxProfiles && number > profiles) profiles = number;
    }
    return profiles;
}

ProfileValues MeasurementParser::parse_measurement(const std::string& strmeasurement, const GeneralPtr& general,
                                                   const MeasurementContext& context, ValueCache* cache) {
    if (strmeasurement.size() < 3 || strmeasurement == "#2,?;" || incomplete(strmeasurement)) return {};
    // Drops "#2" and the closing ";" but keeps the comma between them, which the first marker
    // ",1," in splitProfiles needs.
    return parse_profiles(splitProfiles(strmeasurement.substr(2, strmeasurement.size() - 3)), general, context,
                          cache);
}

// Looks for ",1,", ",2," and so on in turn; the text up to the next marker belongs to the profile
// before it. ",1,A5,B6,2,A7" gives profile 1 "A5,B6" and profile 2 "A7". Without a ",1," the whole
// text is stored under 0, and a missing number ends the split, leaving the rest with the last
// profile found.
std::map<int, std::string> MeasurementParser::splitProfiles(const std::string& strmeasurement) {
    std::map<int, std::string> profiles;
    std::string rest = strmeasurement;
    for (int k = 1;; ++k) {
        std::string marker = ",";
        marker += std::to_string(k);
        marker += ',';
        const auto at = rest.find(marker);
        if (at == std::string::npos) {
            profiles[k - 1] = rest;
            return profiles;
        }
        if (k > 1) profiles[k - 1] = rest.substr(0, at);
        const auto from = at + marker.size();
        // A repeat of the same marker ends the text: what follows it is dropped, so a profile is
        // not filled twice.
        const auto second = rest.find(marker, from);
        rest = second == std::string::npos ? rest.substr(from) : rest.substr(from, second - from);
    }
}

ProfileValues MeasurementParser::parse_profiles(const std::map<int, std::string>& valuesdict,
                                                const GeneralPtr& general, const MeasurementContext& context,
                                                ValueCache* cache) {
    const auto& table = letterTable(context.deviceInfo->type, context.type == MeasurementType::VIBRATION);
    ProfileValues result;
    for (const auto& [profile, text] : valuesdict) {
        // Made before the items are read, so a profile whose items all fail still appears with an
        // empty list.
        auto& list = result[profile];
        const auto items = splitFields(text);
        list.reserve(items.size());
        for (const auto item : items) {
            try {
                // Thrown so that an empty item is logged; it would otherwise pass silently as an
                // unknown letter.
                if (item.empty()) throw std::out_of_range("empty result item");
                const auto* make = makerOf(table, item.substr(0, 1));
                if (!make) continue;
                const auto made = [&]() -> ValueCache::Made {
                    return (*make)(std::string(item.substr(1)), general, profile);
                };
                // The table's address can be part of the key because tables stay in place for the
                // life of the process. The settings, the profile and the item text tell apart
                // readings that share a table.
                list.push_back(cache ? cache->value(general.get(), &table, profile, item, made) : made());
            } catch (const std::exception& e) {
                // A reading is parsed again for every history request that
                // covers it: its errors are written once per instrument.
                static ErrorOncePerSource written;
                std::string text = std::string("Error creating measurement value ") + e.what();
                if (written.firstTime(context.deviceInfo->serial, text)) logger().error(text);
            }
        }
    }
    return result;
}

// Vibration is given as acceleration on three types and as velocity on all others; weather
// readings have no single unit and get no value.
std::optional<std::string> MeasurementParser::getDesiredUnit(const MeasurementContext& context) {
    switch (context.type) {
        case MeasurementType::SOUND:
            return UnitConverter::decibel;
        case MeasurementType::VIBRATION: {
            const auto& type = context.deviceInfo->type;
            if (type == "342" || type == "746" || type == "742") return UnitConverter::acceleration;
            return UnitConverter::velocity;
        }
        case MeasurementType::METEO:
            break;
    }
    return std::nullopt;
}

}  // namespace quorral
