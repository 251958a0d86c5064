/*
 * Decides which value class each result letter turns into, by instrument type and mode. The tables
 * are built in layers: a base constructor fills one, and derived constructors edit it through set
 * and remove. The factory picks the class, and a caller then looks up a letter and runs the maker
 * it gets. Letters stay in insertion order because the table is a vector searched from the front.
 */
#include "Device/DeviceMeasurementMap.h"

#include "Measurement/SoundValues.h"
#include "Measurement/VibrationValues.h"

#include <algorithm>

namespace quorral {

namespace {

template <class T>
ValueMaker maker() {
    // The text is wrapped as a JSON string, not parsed, so "84.2" reaches the value class as text.
    return [](const std::string& text, const GeneralPtr& general, int profile) -> std::shared_ptr<Value> {
        return std::make_shared<T>(Json(text), general, profile);
    };
}

ValueMaker rolling(int rollingNum) {
    // The number is captured by value because the maker outlives this call. It is what separates g
    // from G in the default table, where both make a Rolling.
    return [rollingNum](const std::string& text, const GeneralPtr& general, int profile) -> std::shared_ptr<Value> {
        return std::make_shared<Rolling>(Json(text), general, profile, rollingNum);
    };
}

}  // namespace

ValueMaker MeasurementMap::operator[](std::string_view letter) const {
    for (const auto& [key, make] : _map) {
        if (key == letter) return make;
    }
    // Calling an empty maker throws std::bad_function_call, so test the result before using it.
    return {};
}

std::vector<std::string> MeasurementMap::letters() const {
    std::vector<std::string> out;
    for (const auto& entry : _map) out.push_back(entry.first);
    return out;
}

void MeasurementMap::set(const std::string& letter, ValueMaker maker) {
    for (auto& entry : _map) {
        if (entry.first == letter) {
            entry.second = std::move(maker);
            return;
        }
    }
    _map.emplace_back(letter, std::move(maker));
}

void MeasurementMap::remove(const std::string& letter) {
    std::erase_if(_map, [&](const auto& entry) { return entry.first == letter; });
}

DeviceMeasurementMap::DeviceMeasurementMap() {
    _map = {
        {"P", maker<LPeak>()}, {"M", maker<Lmax>()}, {"N", maker<Lmin>()}, {"S", maker<Spl>()},
        {"R", maker<Leq>()},   {"U", maker<Sel>()},  {"Y", maker<Ltm3>()}, {"Z", maker<Ltm5>()},
        {"g", rolling(0)},     {"G", rolling(1)},
    };
}

KV746MeasurementMap::KV746MeasurementMap() {
    remove("G");
    set("h", rolling(1));
}

// Ends up with the same order as the 746 table, P M N S R U Y Z g h, because h lands behind G
// before G is taken out.
KV742MeasurementMap::KV742MeasurementMap() {
    set("h", rolling(1));
    remove("G");
}

KV458MeasurementMap::KV458MeasurementMap() {
    set("o", rolling(0));
    set("h", rolling(1));
    remove("g");
    remove("G");
}

VibrationMeasurementMap::VibrationMeasurementMap() {
    set("R", maker<RMS>());
    set("P", maker<Peak>());
    set("M", maker<Max>());
    set("Q", maker<P_P>());
    set("O", maker<PeakVector>());
}

// R and O are already in the base table, so they keep their places and only change class; the
// other letters are appended.
KV342VibrationsMap::KV342VibrationsMap() {
    set("R", maker<aw>());
    set("O", maker<awv>());
    set("t", maker<VDVR>());
    set("r", maker<aren>());
    set("f", maker<A8>());
    set("c", maker<CExp>());
    set("s", maker<msdv>());
    set("H", maker<VDV>());
    set("F", maker<CRF>());
}

KV624VibrationsMap::KV624VibrationsMap() {
    set("d", maker<DF>());
    set("F", maker<CRF>());
}

// The mode is decided before the type. Type 624 therefore has its own map only for vibrations and
// gets the default sound map otherwise, while 746 gets the generic map for vibrations.
std::unique_ptr<MeasurementMap> MeasurementMapFactory::create(const std::string& deviceType, bool vibrations) {
    if (vibrations) {
        if (deviceType == "342") return std::make_unique<KV342VibrationsMap>();
        if (deviceType == "624" || deviceType == "627") return std::make_unique<KV624VibrationsMap>();
        return std::make_unique<VibrationMeasurementMap>();
    }
    if (deviceType == "342") return std::make_unique<KV342MeasurementMap>();
    if (deviceType == "746") return std::make_unique<KV746MeasurementMap>();
    if (deviceType == "742") return std::make_unique<KV742MeasurementMap>();
    if (deviceType == "458") return std::make_unique<KV458MeasurementMap>();
    return std::make_unique<DeviceMeasurementMap>();
}

}  // namespace quorral
