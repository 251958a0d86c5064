/*
 * Makes up the measurement replies: levels and settings as text, the spectrum as binary. Levels
 * are computed from the seed, the second, the settings and the model, with nothing stored between
 * calls, so the same input gives the same reply. Each level is a base value with a slow sine and a
 * little noise on top. spectrumLevelCount() fixes the size that spectrumReply() then fills.
 */
#include "SimReadings.h"

#include "SimContent.h"
#include "common/textLines.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

namespace quorral::sim {

namespace {

// Function codes outside this list make spectrumLevelCount() return 0, and the spectrum reply is
// then the short one without levels.
bool hasSpectrum(int function) {
    static const int kWithSpectrum[] = {2, 3, 6, 15, 16, 102, 103};
    return std::find(std::begin(kWithSpectrum), std::end(kWithSpectrum), function) != std::end(kWithSpectrum);
}

bool isOctave(int function) { return function == 2 || function == 102; }

int fftLines(const SimSettings& settings) {
    switch (settings.fftLines) {
        case 1: return 800;
        case 2: return 400;
        default: return 1600;
    }
}

// Noise in [-1, 1] that depends only on its inputs.
double noise(std::uint64_t seed, std::int64_t second, std::uint64_t what) {
    const std::uint64_t mixed = simMix(seed ^ simMix(static_cast<std::uint64_t>(second) * 0x9E37ULL ^ simMix(what)));
    // The remainder runs from 0 to 20000, so 0 gives -1, 10000 gives 0 and 20000 gives 1.
    return static_cast<double>(mixed % 20001) / 10000.0 - 1.0;
}

double soundBase(char letter) {
    switch (letter) {
        case 'P': return 84.0;  // peak
        case 'M': return 68.0;  // maximum
        case 'N': return 41.0;  // minimum
        case 'S': return 55.0;  // momentary level
        case 'U': return 86.0;  // exposure
        case 'Y': return 60.0;
        case 'Z': return 62.0;
        default: return 56.0;  // equivalent and rolling levels
    }
}

double vibrationBase(char letter) {
    switch (letter) {
        case 'P': return 121.0;
        case 'M': return 124.0;
        case 'Q': return 127.0;
        case 'O': return 123.0;
        default: return 112.0;  // RMS and the rest
    }
}

// The value with one decimal, as printf's "%.1f" writes it.
void appendDecimal(std::string& out, double value) {
    char buffer[32];
    // std::to_chars ignores the locale, so the decimal sign is a point wherever the program runs.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1).ptr;
    out.append(buffer, end);
}

// Rolling levels ("g", "G", "h", "o") are reported only by an instrument that
// keeps rolling times: a model without a rolling-time query has none.
bool reportsLetter(const SimModel& model, char letter) {
    const bool rolling = letter == 'g' || letter == 'G' || letter == 'h' || letter == 'o';
    return !rolling || model.rollingForm != SimRollingForm::None;
}

std::string periodText(int seconds, SimRollingForm form) {
    // 900 becomes "15m", while 90 stays "90" because it is no whole number of minutes. Zero is
    // written "0", not "0m".
    if (form == SimRollingForm::Minutes && seconds % 60 == 0 && seconds > 0) return std::to_string(seconds / 60) + "m";
    return std::to_string(seconds);
}

}  // namespace

double fftSeparation(const SimSettings& settings) {
    // Codes outside 1 to 9 are pulled to the nearest end, which keeps the shift valid. Code 3
    // gives 20000 / 4 = 5000 Hz, and with 1600 lines a separation of 3.125 Hz.
    const int code = std::clamp(settings.fftBand, 1, 9);
    const int band = 20000 / (1 << (code - 1));
    return static_cast<double>(band) / fftLines(settings);
}

std::string resultsReply(const SimReadingInput& input, std::string_view items) {
    std::vector<char> letters;
    bool averaged = false;
    for (const auto item : splitFields(items)) {
        // The item "a" is a switch for averaged results, not a level. Of other items the first
        // letter counts; empty ones, "?" and rolling levels the model lacks are passed over.
        if (item == "a") {
            averaged = true;
        } else if (!item.empty() && item != "?" && reportsLetter(input.model, item[0])) {
            letters.push_back(item[0]);
        }
    }
    // Averages need a running measurement, so without a start time the whole query is refused, as
    // it is when no usable letter remains.
    if (letters.empty() || (averaged && !input.measuredFrom)) return "#2,?;";

    const bool vibration = measuresVibration(input.model, input.settings);
    // Vibration has three profiles whatever the setting says; sound has at least one.
    const int profiles = vibration ? 3 : std::max(1, input.settings.profiles);
    // Averaged results settle over the measurement: they move slowly.
    const std::int64_t second = averaged ? input.second / 10 : input.second;
    std::string reply = "#2";
    // Room for a level such as ",P121.0", seven characters, and three for each profile number. A
    // longer reply would still be correct, as the string grows.
    reply.reserve(4 + static_cast<std::size_t>(profiles) * (3 + letters.size() * 7));
    for (int profile = 1; profile <= profiles; ++profile) {
        reply += ',';
        reply += std::to_string(profile);
        for (const char letter : letters) {
            const double base = vibration ? vibrationBase(letter) : soundBase(letter);
            // Depends on seed and letter, so the levels of one instrument don't all rise and fall
            // together.
            const double phase = static_cast<double>(simMix(input.seed ^ static_cast<std::uint64_t>(letter)) % 600);
            const double swing = averaged ? 1.5 : 6.0;
            // Each further profile lies 3 lower. A sound peak in profile 2 centres on 84 - 3 = 81
            // and, not averaged, stays within 7.5 of that: 6 from the sine and 1.5 from the noise.
            const double value =
                base - 3.0 * (profile - 1) +
                swing * std::sin(2 * std::numbers::pi * (static_cast<double>(second) + phase) / 60.0) +
                (averaged ? 0.3 : 1.5) * noise(input.seed, second, (static_cast<std::uint64_t>(letter) << 8) | profile);
            reply += ',';
            reply += letter;
            appendDecimal(reply, value);
        }
    }
    reply += ";";
    return reply;
}

// Lists the settings in a fixed order. Three profiles with the default settings, on a model with
// neither extra flag, give "#1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,J3:1,J3:2,J3:3,L0,f2,D1s;". Filters
// and detectors repeat after three, so a fourth profile gets the first pair again.
std::string generalReply(const SimReadingInput& input) {
    static const int kFilters[] = {2, 3, 1};    // A, C, Z
    static const int kDetectors[] = {1, 2, 0};  // F, S, I
    const SimSettings& settings = input.settings;
    const int profiles = std::max(1, settings.profiles);
    std::string reply = "#1";
    for (int p = 1; p <= profiles; ++p) reply += ",F" + std::to_string(kFilters[(p - 1) % 3]) + ":" + std::to_string(p);
    for (int p = 1; p <= profiles; ++p)
        reply += ",C" + std::to_string(kDetectors[(p - 1) % 3]) + ":" + std::to_string(p);
    for (int p = 1; p <= profiles; ++p) reply += ",J3:" + std::to_string(p);
    // The Leq integrates without the detector, as the instruments are set by
    // default: the equivalent levels read LAeq, LCeq, LZeq.
    if (input.model.perProfileLeq) {
        for (int p = 1; p <= profiles; ++p) reply += ",L0:" + std::to_string(p);
    } else {
        reply += ",L0";
    }
    reply += ",f2";
    reply += ",D" + (settings.integrationPeriod.empty() ? std::string("0") : settings.integrationPeriod);
    if (input.model.bandItem) reply += settings.fullBand ? ",A0" : ",A1";
    reply += ";";
    return reply;
}

// The special models are tested before the general cases at the end, since the same function code
// gives them other sizes: function 3 has 108 levels on a 342, 132 on a 624, 38 on a 742 and 34 on
// a 346.
int spectrumLevelCount(const SimModel& model, const SimSettings& settings) {
    const int function = settings.function;
    if (!hasSpectrum(function)) return 0;
    if (model.type == "342") return isOctave(function) ? 3 * 14 : 3 * 36;
    if (model.fftQueries624) return function == 6 ? 3 * fftLines(settings) : 3 * 44;
    if (model.switchesVibration) {
        switch (function) {
            case 6: return fftLines(settings) + 1;
            case 15: return (settings.fullBand ? 90 : 61) + 3;
            case 16: return (settings.fullBand ? 180 : 122) + 3;
            default: return isOctave(function) ? 12 : 38;
        }
    }
    switch (function) {
        case 6: return fftLines(settings) + 1;
        case 15: return 64;
        case 16: return 125;
        default: return isOctave(function) ? 12 : 34;
    }
}

Bytes spectrumReply(const SimReadingInput& input) {
    const int count = spectrumLevelCount(input.model, input.settings);
    Bytes reply = "#3;";
    if (count == 0) {
        // The length is given because the text contains zero bytes; without it the string would
        // end at the first one.
        reply += std::string("\x20\x00\x00", 3);
        return reply;
    }
    const int bytes = 2 * count;
    reply += '\x01';
    // The length counts bytes, not levels, low byte first: 1601 levels make 3202 bytes, sent as 82
    // 0C. The largest spectrum, 4800 levels, needs 9600 and fits the two bytes.
    reply += static_cast<char>(bytes & 0xFF);
    reply += static_cast<char>((bytes >> 8) & 0xFF);
    reply.reserve(reply.size() + static_cast<std::size_t>(bytes));
    for (int i = 0; i < count; ++i) {
        // Half a sine wave over the spectrum: close to 0 at both ends and 14 in the middle.
        const double shape = 14.0 * std::sin(std::numbers::pi * (i + 0.5) / count);
        const double level = 38.0 + shape +
                             3.0 * std::sin(2 * std::numbers::pi * static_cast<double>(input.second) / 20.0 + i * 0.3) +
                             1.0 * noise(input.seed, input.second, 0x5000u + static_cast<unsigned>(i));
        // Levels are sent in hundredths as signed 16-bit words, low byte first: 45.67 becomes
        // 4567, sent as D7 11. They stay between 34 and 56 here, far from overflowing.
        const auto centi = static_cast<std::int16_t>(std::lround(level * 100.0));
        const auto word = static_cast<std::uint16_t>(centi);
        reply += static_cast<char>(word & 0xFF);
        reply += static_cast<char>(word >> 8);
    }
    return reply;
}

std::optional<std::string> rollingReply(const SimModel& model, const SimSettings& settings) {
    const auto& times = settings.rollingTimes;
    switch (model.rollingForm) {
        case SimRollingForm::None: return std::nullopt;
        case SimRollingForm::Minutes:
            // Cuts the closing semicolon off the query and appends the periods: 60 and 900 seconds
            // give "#7,LR,1m,15m;".
            return model.rollingCommand.substr(0, model.rollingCommand.size() - 1) + "," +
                   periodText(times[0], model.rollingForm) + "," + periodText(times[1], model.rollingForm) + ";";
        case SimRollingForm::Prefixed: {
            // Keeps just the group, "#S" or "#1", and writes the items in the model's own order,
            // as in "#S,BT=60,BU=900;".
            std::string reply = model.rollingCommand.substr(0, 2);
            for (std::size_t i = 0; i < 2; ++i) reply += "," + model.rollingItems[i] + "=" + std::to_string(times[i]);
            return reply + ";";
        }
    }
    return std::nullopt;
}

}  // namespace quorral::sim
