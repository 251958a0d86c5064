#pragma once
// The labels of spectrum bands: nominal band frequencies with at least one
// decimal ("63.0", "3.15"), in kHz with the suffix "k" from 1000 Hz on
// ("1.0k"), and the totals rows ("Total A").
#include <string>

namespace quorral {

class SpectrumLabel {
public:
    // The label of row index of a spectrum of size values. The table is
    // chosen by size (7, 12, 13, 14, 18, 19, 21, 31, 34, 38, 48, 51, 64 or
    // 125 rows) before the instrument type s is looked at; type "342..."
    // then labels 108 values as three axes of 36 rows, or uses its 1/1-octave
    // table; types "624" and "627" use their third-octave table. An index out
    // of range or an unknown layout gives the empty text.
    std::string getLabel(int size, int index, const std::string& s = "") const;

    // The computed label of band index of a 1/6-octave (octave 6) or
    // 1/12-octave (octave 12) spectrum over the full or the audio range of
    // types 746 and 742: the exact mid-band frequency to three significant
    // digits ("0.841", "944.0", "1.06k"). Other octaves give the empty text.
    std::string calculate746Label(int index, int octave, bool isFullRange) const;
};

}  // namespace quorral
