/*
 * Takes a reading's values from selection to reply: shownUnit picks the unit, selectResults drops
 * the names not asked for, convertValues brings the rest into the unit, and valueRecords or
 * writeRecord gives them their reply form. The values are shared and const, so conversion puts new
 * copies in the list and leaves the originals alone.
 */
#include "requestActions/resultValues.h"

#include "Measurement/MeasurementParser.h"
#include "Measurement/UnitConverter.h"
#include "Measurement/measurement.h"
#include "Measurement/valueCache.h"
#include "dispatch/RenderedJson.h"
#include "common/truthy.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace quorral {

std::optional<std::string> shownUnit(const Measurement& reading, bool vibrationsDB) {
    if (vibrationsDB && reading.context.type == MeasurementType::VIBRATION) return UnitConverter::decibel;
    return MeasurementParser::getDesiredUnit(reading.context);
}

ValueList selectResults(ValueList values, const Json& requested) {
    // Must stay ahead of the type tests: null, for one, counts as false and selects everything
    // instead of reaching the throw below.
    if (!truthy(requested)) return values;
    std::function<bool(const std::string&)> wanted;
    if (requested.is_array()) {
        wanted = [&](const std::string& name) {
            // Elements that are not strings match no name and are passed over without an error.
            return std::any_of(requested.begin(), requested.end(),
                               [&](const Json& element) { return element.is_string() && element == name; });
        };
    } else if (requested.is_string()) {
        const auto& text = requested.get_ref<const std::string&>();
        // The search is for the name within the text, not the reverse: "LAeq,LCpeak" selects a
        // value named "LAeq", and also one named "LA" if there is one.
        wanted = [&](const std::string& name) { return text.find(name) != std::string::npos; };
    } else if (requested.is_object()) {
        wanted = [&](const std::string& name) { return requested.contains(name); };
    } else {
        throw std::invalid_argument("the requested results are neither a list, a text nor an object");
    }
    std::erase_if(values, [&](const auto& value) { return !wanted(value->name()); });
    return values;
}

namespace {

// Whether the conversion into `unit` leaves the value as it is: no unit
// asked for, or the unit it was read in, which it still holds.
bool keptAsItIs(const Value& value, const std::optional<std::string>& unit) {
    if (!unit) return true;
    // The original unit alone is not enough: a value read in "m/s²" and since converted to "dB"
    // has to be converted when "m/s²" is asked for, so its present unit and value are compared as
    // well.
    return *unit == value.originalUnit() && value.unit() == value.originalUnit() &&
           value.value() == value.originalValue();
}

}  // namespace

ConvertedValues convertValues(const ValueList& values, const std::optional<std::string>& unit, ValueCache* cache) {
    ConvertedValues out;
    out.values.reserve(values.size());
    for (const auto& value : values) {
        // Once complete is false no further conversion is tried. If the second of three values
        // fails, the list holds the first one converted and the other two as given.
        if (out.complete && !keptAsItIs(*value, unit)) {
            try {
                const auto convert = [&]() -> ValueCache::Made { return UnitConverter::converted(*value, unit); };
                // The cache gets the conversion as a callable, so that it can run it when it has
                // no copy; without a cache it runs at once.
                out.values.push_back(cache ? cache->converted(value, unit, convert) : convert());
                continue;
            } catch (const std::exception&) {
                // No continue here: control falls through to the push below, which adds the value
                // as given and keeps the list as long as the input.
                out.complete = false;
            }
        }
        out.values.push_back(value);
    }
    return out;
}

Json valueRecords(const ValueList& values) {
    Json records = Json::array();
    for (const auto& value : values) records.push_back(value->get());
    return records;
}

namespace {

// Writes name, value and unit in that order, since the text has to match what the record's
// toJson() would give.
void writeValueRecords(RenderedJson& out, const ValueList& values) {
    out.beginArray();
    for (const auto& value : values) {
        out.beginObject();
        out.key("name").text(value->name());
        out.key("value").value(value->value());
        out.key("unit").text(value->unit());
        out.endObject();
    }
    out.endArray();
}

}  // namespace

void writeRecord(RenderedJson& out, const MeasurementRecord& record) {
    // "results" takes the place of a member of that name among the fields.
    bool resultsWritten = false;
    out.beginObject();
    for (auto it = record.fields.begin(); it != record.fields.end(); ++it) {
        out.key(it.key());
        // The field's own value is not written; writing both would put the key "results" into the
        // object twice.
        if (it.key() == "results") {
            writeValueRecords(out, record.results);
            resultsWritten = true;
        } else {
            out.value(it.value());
        }
    }
    // With no such field the results go last, so the object has a "results" member either way, an
    // empty list if there are no values.
    if (!resultsWritten) {
        out.key("results");
        writeValueRecords(out, record.results);
    }
    out.endObject();
}

}  // namespace quorral
