#pragma once
// The measurement replies of a simulated instrument: live and averaged
// results, the general settings, the spectrum and the rolling times, in the
// forms the gateway's parsers read. The values move from second to second
// and depend only on the seed and the simulated second, so a run can be
// repeated exactly.
#include "Device/EndPoint.h"
#include "SimModel.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorral::sim {

struct SimReadingInput {
    const SimModel& model;
    const SimSettings& settings;
    std::uint64_t seed = 0;
    std::int64_t second = 0;                   // the simulated second
    std::optional<std::int64_t> measuredFrom;  // the first second of the current measurement; none when stopped
};

// The reply to a result query ("#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;", the
// vibration query "#2,R,P,M,Q,O,?;" or the averaged query "#2,a,...;"):
// per profile (per axis in vibration mode) its number, then one item per
// letter asked, the letter followed by the value with one decimal:
// "#2,1,M70.1,R55.2,...,2,M...;". Averaged results before any measurement
// give "#2,?;".
std::string resultsReply(const SimReadingInput& input, std::string_view items);

// The reply to "#1;": per profile its filter ("F2:1"), detector ("C1:1") and
// peak filter ("J3:1"), the LEQ integration ("L0", on the 346 "L0:1" per
// profile), the spectrum filter ("f2"), the integration period ("D1s" or
// "D0") and on the 746 its range ("A0" full, "A1" audio).
std::string generalReply(const SimReadingInput& input);

// The number of band levels the spectrum carries (0: no spectrum).
int spectrumLevelCount(const SimModel& model, const SimSettings& settings);

// The reply to the spectrum query: "#3;", the mark byte (0x20 without a
// spectrum, 0x01 with one), the byte count N as LE16, then N / 2 levels as
// signed LE16 in 0.01 dB.
Bytes spectrumReply(const SimReadingInput& input);

// The reply to the model's rolling-time query, or nothing when it has none.
std::optional<std::string> rollingReply(const SimModel& model, const SimSettings& settings);

// The FFT line separation in Hz that the band and lines codes give.
double fftSeparation(const SimSettings& settings);

}  // namespace quorral::sim
