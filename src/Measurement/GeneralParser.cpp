/*
 * Turns the items of a settings reply into a MeasurementGeneral record, one item at a time.
 * parseGeneral makes the record, fillValues goes through the items and catches what each one
 * throws, and fillSingleValue applies an item according to its first letter. The classes for types
 * 346 and 746 override only the step that differs and inherit the rest through virtual calls. The
 * parsers keep no state, so all results go into the record passed down.
 */
#include "Measurement/GeneralParser.h"

#include "logger.h"
#include "common/wholeNumber.h"

#include <stdexcept>

namespace quorral {

const MeasurementMaps::Table MeasurementMaps::filternames = {
    {"F1", "Z"}, {"F2", "A"}, {"F3", "C"}, {"F5", "B"}, {"F6", "LF"}};
const MeasurementMaps::Table MeasurementMaps::peakfilternames = {
    {"J1", "Z"}, {"J2", "A"}, {"J3", "C"}, {"J5", "B"}, {"J6", "LF"}};
// Keyed by the digit alone, while the two tables above use letter and digit; the names agree for
// equal digits, and only this table has a "0".
const MeasurementMaps::Table MeasurementMaps::spectrumfilters = {
    {"0", "HP"}, {"1", "Z"}, {"2", "A"}, {"3", "C"}, {"5", "B"}, {"6", "LF"}};
const MeasurementMaps::Table MeasurementMaps::detecorsnames = {{"C0", "I"}, {"C1", "F"}, {"C2", "S"}};

namespace {

bool startsWith(const std::string& text, char letter) { return !text.empty() && text.front() == letter; }

// The profile p of an item of the form letter, one character, ":", p
// (decimal, without leading zeros) when p lies in 1..profiles_number;
// otherwise 0.
int profileOfItem(const std::string& item, char letter, int profiles_number) {
    // At least four characters means at least one digit after the ":", so front() below has
    // something to read.
    if (item.size() < 4 || item[0] != letter || item[2] != ':') return 0;
    const std::string digits = item.substr(3);
    // Nine digits at most keep std::stoi within the range of int. "F2:3" gives 3 when there are
    // three profiles or more; "F2:03" gives 0.
    if (digits.front() == '0' || digits.size() > 9) return 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
    }
    const int p = std::stoi(digits);
    return p <= profiles_number ? p : 0;
}

// Throws instead of returning a default, so an unknown code ends up in the log of fillValues and
// the record keeps its previous value for that setting.
const std::string& lookup(const MeasurementMaps::Table& table, const std::string& key, const char* what) {
    const auto found = table.find(key);
    if (found == table.end()) throw std::out_of_range(std::string("no ") + what + " for code " + key);
    return found->second;
}

bool peakFollowsFilter(const std::string& type) { return type == "742" || type == "746" || type == "458"; }

}  // namespace

MeasurementGeneral GeneralParser::parseGeneral(const std::vector<std::string>& values,
                                               const MeasurementContext& context, int profiles_number) const {
    MeasurementGeneral r;
    const MeasurementMaps maps{};
    fillValues(values, context, profiles_number, r, maps);
    return r;
}

void GeneralParser::fillValues(const std::vector<std::string>& values, const MeasurementContext& context,
                               int profiles_number, MeasurementGeneral& r, const MeasurementMaps& maps) const {
    for (const auto& value : values) {
        try {
            fillSingleValue(context, profiles_number, r, maps, value);
        } catch (const std::exception& e) {
            logger().error("Error parsing " + value + " genral " + e.what());
        }
    }
}

void GeneralParser::fillSingleValue(const MeasurementContext& context, int profiles_number, MeasurementGeneral& r,
                                    const MeasurementMaps& maps, const std::string& value) const {
    // Virtual, so type 346 exchanges this one step and keeps the others.
    LEQDetector(profiles_number, r, value);

    if (startsWith(value, 'f')) {
        if (value.size() < 2) throw std::out_of_range("no spectrum filter code");
        // The name is wrapped into a result name: "f1" gives "LZeq" and "f0" gives "LHPeq".
        r.spectrumFilter = "L" + lookup(maps.spectrumfilters, value.substr(1, 1), "spectrum filter") + "eq";
    }
    if (startsWith(value, 'D') && value.back() != '0') r.strintegrationperiod = value.substr(1);

    const std::string code = value.substr(0, 2);
    if (const int p = profileOfItem(value, 'F', profiles_number)) {
        const auto& name = lookup(maps.filternames, code, "filter");
        r.filters[p] = name;
        // On these types the filter item sets the peak filter as well. Items apply in order, so a
        // "J" item for the same profile overrides it only when it comes later.
        if (peakFollowsFilter(context.deviceInfo->type)) r.peakfilters[p] = name;
    }
    if (const int p = profileOfItem(value, 'J', profiles_number)) {
        r.peakfilters[p] = lookup(maps.peakfilternames, code, "peak filter");
    }
    if (const int p = profileOfItem(value, 'C', profiles_number)) {
        r.detectors[p] = lookup(maps.detecorsnames, code, "detector");
    }
}

void GeneralParser::LEQDetector(int profiles_number, MeasurementGeneral& r, const std::string& value) const {
    // With no profiles the item is dropped before its number is parsed, so it cannot cause an
    // error either.
    if (!startsWith(value, 'L') || profiles_number < 1) return;
    const long long integration = parseInteger(std::string_view(value).substr(1));
    for (int p = 1; p <= profiles_number; ++p) r.LEQIntegration[p] = integration;
}

// "L1:2" gives profile 2 the integration 1 and leaves the other profiles alone. An item of another
// form or with a profile out of range is ignored; a code that is not a digit throws and is logged
// by fillValues.
void General346Parser::LEQDetector(int profiles_number, MeasurementGeneral& r, const std::string& value) const {
    if (const int p = profileOfItem(value, 'L', profiles_number)) {
        const char c = value[1];
        if (c < '0' || c > '9') throw std::invalid_argument(std::string("not a digit: ") + c);
        r.LEQIntegration[p] = c - '0';
    }
}

void General746Parser::fillSingleValue(const MeasurementContext& context, int profiles_number, MeasurementGeneral& r,
                                       const MeasurementMaps& maps, const std::string& value) const {
    if (startsWith(value, 'A')) {
        if (value.back() == '0') r.other["band"] = std::string("Full");
        if (value.back() == '1') r.other["band"] = std::string("Audio");
    }
    // No plain step handles the letter "A", so a band item passes through here without further
    // effect.
    GeneralParser::fillSingleValue(context, profiles_number, r, maps, value);
}

}  // namespace quorral
