/*
 * Sorts a reading's raw levels into labelled bands. parse() picks a layout from the instrument
 * type, the level count, the FFT flag and the spectrum type name, takes a band's label from
 * SpectrumLabel or from the line spacing, and hands label and level to a Bands list, which makes
 * the values. On three-axis layouts a band's value is an array of three levels, on the others a
 * single number.
 */
#include "Measurement/spectrumParser.h"

#include "Measurement/VibrationValues.h"
#include "Measurement/spectrumLabel.h"
#include "common/numberText.h"
#include "common/rounding.h"

#include <stdexcept>
#include <utility>

namespace quorral {

namespace {

// The keys are matched exactly: a separation of 0.79 finds no row and makes labelOffset() throw.
const std::pair<double, int> _624SeparationStep[] = {
    {0.8, 0},  {1.0, 1},  {1.25, 2}, {1.6, 3},  {2.0, 4},   {2.5, 5},   {3.15, 6}, {4.0, 7},
    {5.0, 8},  {6.3, 9},  {8.0, 10}, {10.0, 11}, {12.5, 12}, {16.0, 13}, {20.0, 14},
};

// Fixes the value class once for a whole spectrum, so the branches of parse() need not choose it
// at each band.
class Bands {
public:
    explicit Bands(bool isVibrations) : isVibrations_(isVibrations) {}

    void add(std::string label, Json value) {
        if (isVibrations_) {
            list_.push_back(std::make_shared<SpectrumValueVibrations>(std::move(label), value, "dB"));
        } else {
            list_.push_back(std::make_shared<SpectrumValue>(std::move(label), value, "dB"));
        }
    }
    std::vector<std::shared_ptr<const Value>> take() { return std::move(list_); }

private:
    bool isVibrations_;
    std::vector<std::shared_ptr<const Value>> list_;
};

// The axes lie one after the other, n levels each: with n = 36, band 2 takes levels 2, 38 and 74.
Json axes(const std::vector<double>& v, std::size_t i, std::size_t n) { return Json::array({v[i], v[i + n], v[i + 2 * n]}); }

// Must run before n - 1 or n - 3 is used as an index: n is unsigned and would wrap on a short
// spectrum.
void needTotals(std::size_t n, std::size_t totals) {
    if (n < totals) throw std::runtime_error("Spectrum without values for its totals");
}

}  // namespace

int SpectrumParser::labelOffset(double separation) {
    for (const auto& [frequency, offset] : _624SeparationStep) {
        if (frequency == separation) return offset;
    }
    throw std::runtime_error("Error getting 624 label offset");
}

std::string SpectrumParser::fftLineLabel(double separation, int i, int decimals) {
    // A tie goes to the even digit: spacing 0.25 with one decimal gives 0.2 for i = 1 and 0.8 for
    // i = 3.
    return floatText(roundHalfEven(separation * i, decimals));
}

std::vector<std::shared_ptr<const Value>> SpectrumParser::parse(const RawSpectrum& SpecterumValues,
                                                                const std::string& deviceType, bool isVibrations,
                                                                const std::string& spectrumType,
                                                                const GeneralPtr& general) {
    if (!SpecterumValues.fft || !SpecterumValues.fftSeparation) {
        throw std::runtime_error("Spectrum without its FFT separation and FFT flag");
    }
    const bool isFFT = *SpecterumValues.fft;
    const double separation = *SpecterumValues.fftSeparation;
    const std::vector<double>& v = SpecterumValues.levels;
    const std::size_t n = v.size();
    const int size = static_cast<int>(n);
    const SpectrumLabel labels;
    Bands bands(isVibrations);

    // A 342 with another level count falls through to the plain tables, or to the failure for
    // vibration readings.
    if (deviceType == "342" && n == 108) {
        for (std::size_t i = 0; i < 36; ++i) bands.add(labels.getLabel(108, static_cast<int>(i), deviceType), axes(v, i, 36));
    } else if (deviceType == "624" || deviceType == "627") {
        const std::size_t perAxis = n / 3;
        // For octaves the separation is the lowest band's frequency: 1.25 gives offset 2, so the
        // first band takes its label from row 2.
        const int offset = isFFT ? 0 : labelOffset(separation);
        for (std::size_t i = 0; i < perAxis; ++i) {
            const int row = static_cast<int>(i);
            bands.add(isFFT ? fftLineLabel(separation, row, 1) : labels.getLabel(size, row + offset, deviceType),
                      axes(v, i, perAxis));
        }
    } else if (deviceType == "746" || deviceType == "742") {
        if (isFFT) {
            needTotals(n, 1);
            for (std::size_t i = 0; i + 1 < n; ++i) bands.add(fftLineLabel(separation, static_cast<int>(i), 2), v[i]);
            bands.add("Total", v[n - 1]);
        } else if (spectrumType == "1/6 Octave" || spectrumType == "1/12 Octave") {
            needTotals(n, 3);
            if (!general) throw std::runtime_error("Spectrum of fractional octaves without its settings");
            const auto band = general->other.find("band");
            // A missing band setting counts as the full range; a value that is not a text, or any
            // text but "Full", selects the audio range.
            const bool fullband = band == general->other.end() ||
                                  (std::holds_alternative<std::string>(band->second) &&
                                   std::get<std::string>(band->second) == "Full");
            const int octave = spectrumType == "1/6 Octave" ? 6 : 12;
            // The last three levels are the totals, so 67 levels give 64 bands, and exactly 3 give
            // totals alone.
            for (std::size_t i = 0; i + 3 < n; ++i) {
                bands.add(labels.calculate746Label(static_cast<int>(i), octave, fullband), v[i]);
            }
            bands.add("Total A", v[n - 3]);
            bands.add("Total C", v[n - 2]);
            bands.add("Total Z", v[n - 1]);
        } else {
            for (std::size_t i = 0; i < n; ++i) bands.add(labels.getLabel(size, static_cast<int>(i), deviceType), v[i]);
        }
    } else if (isVibrations) {
        throw std::runtime_error("Unsupported vibration spectrum");
    } else {
        for (std::size_t i = 0; i < n; ++i) bands.add(labels.getLabel(size, static_cast<int>(i), deviceType), v[i]);
    }
    return bands.take();
}

}  // namespace quorral
