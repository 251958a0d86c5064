#pragma once
// The result-letter maps: for one instrument model in one mode, which value
// class each letter of a result reply makes.
#include "Measurement/MeasurementValues.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorral {

// Makes one value from an item's text after its letter, the reading's
// settings and the profile number.
using ValueMaker = std::function<std::shared_ptr<Value>(const std::string& text, const GeneralPtr& general, int profile)>;

class MeasurementMap {
public:
    virtual ~MeasurementMap() = default;

    // The maker stored under exactly this letter; empty when there is none.
    ValueMaker operator[](std::string_view letter) const;

    // The letters in table order.
    std::vector<std::string> letters() const;

    // The table: letters (case-sensitive) in insertion order.
    std::vector<std::pair<std::string, ValueMaker>> _map;

protected:
    MeasurementMap() = default;

    // A letter already present keeps its place and takes the new maker; a
    // new letter goes to the end.
    void set(const std::string& letter, ValueMaker maker);
    void remove(const std::string& letter);
};

// The default sound table: P M N S R U Y Z g G.
class DeviceMeasurementMap : public MeasurementMap {
public:
    DeviceMeasurementMap();
};

class KV342MeasurementMap : public DeviceMeasurementMap {};

// The default sound table without G, then h (rolling time 1).
class KV746MeasurementMap : public DeviceMeasurementMap {
public:
    KV746MeasurementMap();
};

// The default sound table with h (rolling time 1) appended and G removed.
class KV742MeasurementMap : public DeviceMeasurementMap {
public:
    KV742MeasurementMap();
};

// The default sound table with o and h (rolling times 0 and 1) instead of g and G.
class KV458MeasurementMap : public DeviceMeasurementMap {
public:
    KV458MeasurementMap();
};

// The generic vibration table: R P M Q O.
class VibrationMeasurementMap : public MeasurementMap {
public:
    VibrationMeasurementMap();
};

// R aw, P, M, Q, O awv, then t r f c s H F.
class KV342VibrationsMap : public VibrationMeasurementMap {
public:
    KV342VibrationsMap();
};

// The generic vibration table, then d DF and F CRF.
class KV624VibrationsMap : public VibrationMeasurementMap {
public:
    KV624VibrationsMap();
};

class MeasurementMapFactory {
public:
    // A new map for an instrument type code (compared as a whole text), in
    // vibration or sound mode; codes without a map of their own get the
    // default map of the mode.
    static std::unique_ptr<MeasurementMap> create(const std::string& deviceType, bool vibrations = false);
};

}  // namespace quorral
