#pragma once
// How the result, spectrum and history actions present a reading's values:
// which results a client asked for, the unit it sees them in, and their
// conversion into that unit on copies (stored readings are shared and are
// never changed).
#include "Measurement/MeasurementValues.h"
#include "common/json.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorral {

class Measurement;
class RenderedJson;
class ValueCache;
struct MeasurementRecord;

using ValueList = std::vector<std::shared_ptr<const Value>>;

// The unit a client sees the reading's values in: "dB" for a vibration
// reading when `vibrationsDB` is set, else the reading's desired unit
// (MeasurementParser::getDesiredUnit: "dB" for sound, "m/s²" or "mm/s" for
// vibration, none for weather readings).
std::optional<std::string> shownUnit(const Measurement& reading, bool vibrationsDB);

// The values whose names `requested` selects, in their order: every value
// when it counts as false; for a list, the names equal to one of its
// elements; for a text, the names found within it; for an object, its keys.
// Throws std::invalid_argument for any other value (true, a number).
ValueList selectResults(ValueList values, const Json& requested);

struct ConvertedValues {
    // Converted copies up to the first value that could not be converted;
    // that value and the ones after it as they were given.
    ValueList values;
    // False when a conversion failed.
    bool complete = true;
};

// Brings the values into `unit`, in order, stopping at the first value that
// cannot be converted (a value "N/A" asked for a vibration unit). A value
// the conversion leaves as it is (no unit, or the unit it was read in and
// still holds) is kept, not copied. Copies made before are taken from cache
// when one is given.
ConvertedValues convertValues(const ValueList& values, const std::optional<std::string>& unit,
                              ValueCache* cache = nullptr);

// The values' records, {"name", "value", "unit"} each.
Json valueRecords(const ValueList& values);

// The record written straight into `out` as one value, the same text and
// log notation as record.toJson() would give, without building its tree.
void writeRecord(RenderedJson& out, const MeasurementRecord& record);

}  // namespace quorral
