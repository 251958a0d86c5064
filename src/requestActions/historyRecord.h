#pragma once
// The reply entry of the two history actions ("getResultsHistory",
// "getSpectrumHistory"): one instrument's last seconds from the
// recent-values store as one series per result or band name.
#include "Measurement/compactEntry.h"
#include "requestActions/resultValues.h"
#include "common/json.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorral {

class Measurement;

// The "period" parameter as a number of seconds: 300 when absent; a whole
// number as it is, a fraction cut toward zero, true 1 and false 0, a text
// holding a whole number that number; any other value 3600.
long long historyPeriod(const Json& period);

// The newest `period` entries of the history (the whole history when it is
// shorter). A period of 0 or below keeps no entry.
std::vector<HistoryEntry> historyWindow(std::vector<HistoryEntry> history, long long period);

struct HistorySource {
    // The values of a reading that go into the series; none passes the
    // reading over altogether (no name, no value, no header). Called twice
    // per reading: while the names are gathered and while the values are.
    std::function<std::optional<ValueList>(const Measurement&)> values;
    // Whether vibration readings are shown in dB.
    bool vibrationsDB = false;
    // Logged at error level, followed by the serial, for a reading whose
    // values could not be taken while the series were filled.
    std::string failureText;
};

// The HistoryRecord of a window: "serial", "type" and "status" of the
// newest reading taken in (none when there is none), then "results": one
// {"name", "values", "unit"} per name met in the window, names in the order
// first met. "values" runs oldest first with null for every empty second;
// "unit" is the unit of the newest reading whose values of that name were
// all converted, else null. A reading whose values cannot be converted logs
// "Problem converting unit" and keeps the values from the failing one on as
// read. A failure while the names are gathered is passed on.
Json historyRecord(const std::vector<HistoryEntry>& window, const std::string& serial, const HistorySource& source);

}  // namespace quorral
