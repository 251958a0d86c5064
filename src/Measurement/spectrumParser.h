#pragma once
// Turns the spectrum of a reading into labelled band values.
#include "Measurement/MeasurementValues.h"
#include "Measurement/measurementGeneral.h"
#include "Measurement/rawSpectrum.h"

#include <memory>
#include <string>
#include <vector>

namespace quorral {

class SpectrumParser {
public:
    // The bands of a spectrum, each a SpectrumValue (a
    // SpectrumValueVibrations for a vibration reading) named by its label,
    // in "dB". The layout follows the instrument type, the FFT flag and the
    // spectrum type name:
    // - "342" with 108 levels: 36 bands of three axes;
    // - "624" and "627": three axes, labelled from the third-octave table
    //   from the band of the separation on, or FFT lines (one decimal);
    // - "746" and "742": FFT lines (two decimals) and "Total", computed
    //   1/6- and 1/12-octave labels and the three totals, or the tables;
    // - otherwise the tables (a vibration reading fails with
    //   "Unsupported vibration spectrum").
    // SpecterumValues is left unchanged. Throws std::runtime_error when the
    // spectrum cannot be labelled; general is needed for 1/6 and 1/12
    // octaves of types 746 and 742.
    static std::vector<std::shared_ptr<const Value>> parse(const RawSpectrum& SpecterumValues,
                                                           const std::string& deviceType, bool isVibrations = false,
                                                           const std::string& spectrumType = "",
                                                           const GeneralPtr& general = nullptr);

    // The band frequency of an octave spectrum's lowest band (types 624 and
    // 627) to that band's row in the third-octave table.
    static int labelOffset(double separation);

    // The label of FFT line i: separation x i rounded to decimals places,
    // half to even, with at least one decimal ("0.0", "0.78", "12.5").
    static std::string fftLineLabel(double separation, int i, int decimals);
};

}  // namespace quorral
