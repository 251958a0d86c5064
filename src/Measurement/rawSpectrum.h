#pragma once
// The spectrum of one poll as the command set reads it.
#include <optional>
#include <vector>

namespace quorral {

// The band levels in dB in the order the instrument sends them (a
// three-axis instrument sends all levels of the first axis, then of the
// second, then of the third), followed by the FFT line separation and the
// FFT flag. The command set always fills the last two; a reading made
// without a spectrum has neither, and its spectrum cannot be labelled.
struct RawSpectrum {
    std::vector<double> levels;
    std::optional<double> fftSeparation;
    std::optional<bool> fft;
};

}  // namespace quorral
