/*
 * Turns a window of one-second entries into one series of values per name, in two passes. The
 * first gathers the names and keeps the extracted values up to a bound; the second converts the
 * values and fills the series, extracting again what was not kept. An exception in the first pass
 * reaches the caller, while a std::exception in the second is logged and the next entry follows.
 */
#include "requestActions/historyRecord.h"

#include "Measurement/measurement.h"
#include "Measurement/valueCache.h"
#include "logger.h"
#include "common/wholeNumber.h"

#include <map>

namespace quorral {

long long historyPeriod(const Json& period) { return tryToInteger(period).value_or(3600); }

// The test for 0 or below has to come first, since the cast below would turn a negative period
// into a huge number. With 500 entries and a period of 300, the oldest 200 are erased.
std::vector<HistoryEntry> historyWindow(std::vector<HistoryEntry> history, long long period) {
    if (period <= 0) return {};
    if (history.size() > static_cast<unsigned long long>(period)) {
        history.erase(history.begin(), history.end() - period);
    }
    return history;
}

Json historyRecord(const std::vector<HistoryEntry>& window, const std::string& serial, const HistorySource& source) {
    struct Series {
        Json values = Json::array();
        Json unit;
    };
    // Values repeat second after second: each is made once, then shared.
    // The values taken while the names are gathered are kept for the series,
    // up to keptBound of them (an hour of 30 results; a few dozen seconds of
    // an FFT spectrum); readings beyond are made again.
    constexpr std::size_t keptBound = 1 << 17;
    ValueCache cache;
    // The outer optional tells whether a reading's outcome was kept, the inner one whether the
    // source gave a list. A passed-over reading counts 0 values and so is always kept, as an empty
    // inner optional, and is not extracted again.
    std::vector<std::optional<std::optional<ValueList>>> kept(window.size());
    std::size_t keptCount = 0;
    // The names in the order first met; the series by name.
    std::vector<std::string> names;
    std::map<std::string, Series> series;
    for (std::size_t i = 0; i < window.size(); ++i) {
        if (!window[i]) continue;
        auto values = source.values(*window[i]->reading(&cache));
        const std::size_t count = values ? values->size() : 0;
        // The bound of 131,072 is tested per reading: with 131,000 values kept, a reading of 100
        // is left out, but a later one of 50 still fits.
        if (keptCount + count <= keptBound) {
            keptCount += count;
            kept[i] = values;
        }
        if (!values) continue;
        for (const auto& value : *values) {
            if (series.try_emplace(value->name()).second) names.push_back(value->name());
        }
    }

    Json header = Json::object();
    for (std::size_t i = 0; i < window.size(); ++i) {
        const auto& entry = window[i];
        if (!entry) {
            for (auto& [name, one] : series) one.values.push_back(nullptr);
            continue;
        }
        try {
            const auto reading = kept[i] ? entry->unparsed() : entry->reading(&cache);
            const auto values = kept[i] ? std::move(*kept[i]) : source.values(*reading);
            if (!values) continue;
            // Each reading taken in replaces the header, so the newest one's stays, even if its
            // values then fail to convert.
            header = reading->construct_header();
            header.erase("measurement");
            header.erase("measurementMode");
            const auto unit = shownUnit(*reading, source.vibrationsDB);
            const auto converted = convertValues(*values, unit, &cache);
            if (!converted.complete) logger().warning("Problem converting unit");
            for (const auto& value : converted.values) {
                const auto one = series.find(value->name());
                if (one == series.end()) continue;
                if (converted.complete) one->second.unit = orNull(unit);
                one->second.values.push_back(value->value());
            }
        } catch (const std::exception&) {
            logger().error(source.failureText + serial);
        }
    }

    Json results = Json::array();
    for (const auto& name : names) {
        auto& one = series[name];
        results.push_back(Json{{"name", name}, {"values", std::move(one.values)}, {"unit", std::move(one.unit)}});
    }
    header["results"] = std::move(results);
    return header;
}

}  // namespace quorral
