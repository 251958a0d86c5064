#pragma once
// The instrument's measurement settings that travel with each reading.
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quorral {

// One model-specific setting: a text, a whole or a real number.
using GeneralSetting = std::variant<std::string, long long, double>;

// Every map and list is the record's own. Profiles are counted from 1; in
// a vibration reading profiles 1, 2 and 3 are the axes X, Y and Z.
struct MeasurementGeneral {
    // LEQ integration per profile: a non-zero entry puts the profile's
    // detector letter into its equivalent-level, exposure and rolling names.
    std::map<int, long long> LEQIntegration;
    // Spectrum weighting as an equivalent-level name ("LAeq", "LHPeq").
    std::string spectrumFilter;
    // Integration period as the instrument writes it ("1s", "15m"), or empty.
    std::string strintegrationperiod;
    // Filter name of each profile's peak value ("Z", "A", "C", "B", "LF").
    std::map<int, std::string> peakfilters;
    // Detector letter of each profile ("I", "F", "S").
    std::map<int, std::string> detectors;
    // Weighting filter name of each profile ("Z", "A", "C", "B", "LF").
    std::map<int, std::string> filters;
    // Rolling-time periods in seconds, in the instrument's order.
    std::vector<long long> rollingtimes;
    // Further settings by key; "band" ("Full" or "Audio") on type 746.
    std::map<std::string, GeneralSetting> other;
};

// Values keep their reading's settings through this handle; a null handle
// stands for the empty settings.
using GeneralPtr = std::shared_ptr<const MeasurementGeneral>;

}  // namespace quorral
