#pragma once
// What sets the instrument models apart on the wire, by type code, and the
// measurement settings an instrument can be given.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quorral::sim {

enum class SimRollingForm {
    None,      // no rolling-time query
    Prefixed,  // "#S,BT=900,BU=3600;": each field its two-letter item, "=", the seconds
    Minutes,   // "#7,LR,15m,60;": whole minutes as "<n>m", other periods in seconds
};

struct SimModel {
    std::string type;
    std::string spectrumCommand = "#3,A?;";
    std::string rollingCommand;             // empty when the model has none
    std::vector<std::string> rollingItems;  // the two items named in the reply
    SimRollingForm rollingForm = SimRollingForm::None;
    bool modeQueries = false;        // "#1,Z?;", "#1,r?;", "#1,y?;" (742, 746)
    bool fftQueries624 = false;      // "#S,CC;", "#7,FR;" (624, 627)
    bool alwaysVibration = false;    // 342, 624, 627
    bool switchesVibration = false;  // 742, 746: "#1,Z?;" tells the mode
    bool perProfileLeq = false;      // 346: "L<c>:<p>" in the general reply
    bool bandItem = false;           // 746: "A0" full range, "A1" audio range
    bool setupFiles = false;         // 742, 746: setups are KVT files on the setup disk
    int defaultFunction = 3;         // 1/3 octave
};

// The model of a type code; any code outside the ten known models gets the
// generic behaviour.
const SimModel& simModel(std::string_view type);
// The ten type codes with a model of their own.
const std::vector<std::string>& simModelTypes();

// Measurement settings of one instrument.
struct SimSettings {
    int function = 3;                      // "#1,M?;": 1 level meter, 2 1/1, 3 1/3, 4 dosimeter, 6 FFT, ...
    std::string integrationPeriod = "1s";  // "#1,D?;": "1s", "15m", "2h" or "0"
    bool vibration = false;                // 742, 746 only; 342, 624 and 627 always measure vibration
    int profiles = 3;
    std::array<int, 2> rollingTimes{60, 900};  // seconds
    int fftBand = 1;                           // "#1,r?;": band 20000 / 2^(code - 1) Hz
    int fftLines = 0;                          // "#1,y?;": 0 1600, 1 800, 2 400 lines
    bool fullBand = true;                      // 746: full range rather than audio range
};

}  // namespace quorral::sim

namespace quorral::sim {

// Whether an instrument of this model with these settings measures vibration.
bool measuresVibration(const SimModel& model, const SimSettings& settings);

}  // namespace quorral::sim
