#pragma once
// The parsers of the general-settings reply ("#1;"): per profile the
// filter, peak filter, detector and LEQ integration, once per reading the
// spectrum filter, the integration period and, on type 746, the band.
#include "Measurement/measurementContext.h"
#include "Measurement/measurementGeneral.h"

#include <map>
#include <string>
#include <vector>

namespace quorral {

// The code tables of the settings items, shared by every instance; each
// settings parse makes one and passes it down.
struct MeasurementMaps {
    using Table = std::map<std::string, std::string, std::less<>>;
    // "F1" ... "F6" to filter names ("Z", "A", "C", "B", "LF").
    static const Table filternames;
    // "J1" ... "J6" to peak-filter names.
    static const Table peakfilternames;
    // The digit after "f" to spectrum filter names ("HP", "Z", "A", ...).
    static const Table spectrumfilters;
    // "C0", "C1", "C2" to detector letters ("I", "F", "S").
    static const Table detecorsnames;
};

// The plain settings parser; holds no state.
class GeneralParser {
public:
    virtual ~GeneralParser() = default;

    // A new record filled from the items of a reply with profiles_number profiles.
    virtual MeasurementGeneral parseGeneral(const std::vector<std::string>& values, const MeasurementContext& context,
                                            int profiles_number) const;

    // Applies every item in order; an item that fails is logged
    // ("Error parsing <item> genral <failure>") and the next one goes on.
    virtual void fillValues(const std::vector<std::string>& values, const MeasurementContext& context,
                            int profiles_number, MeasurementGeneral& r, const MeasurementMaps& maps) const;

    // Applies one item to the record; throws on an item it cannot read.
    virtual void fillSingleValue(const MeasurementContext& context, int profiles_number, MeasurementGeneral& r,
                                 const MeasurementMaps& maps, const std::string& value) const;

    // The LEQ-integration step of one item: an "L" item gives every profile
    // the same integration (the rest of the item as a whole number).
    virtual void LEQDetector(int profiles_number, MeasurementGeneral& r, const std::string& value) const;
};

// Type 346: an "L" c ":" p item gives profile p the integration digit c.
class General346Parser : public GeneralParser {
public:
    void LEQDetector(int profiles_number, MeasurementGeneral& r, const std::string& value) const override;
};

// Type 746: an "A" item ending in "0" sets the band "Full", ending in "1"
// "Audio"; then every item goes through the plain steps.
class General746Parser : public GeneralParser {
public:
    void fillSingleValue(const MeasurementContext& context, int profiles_number, MeasurementGeneral& r,
                         const MeasurementMaps& maps, const std::string& value) const override;
};

}  // namespace quorral
