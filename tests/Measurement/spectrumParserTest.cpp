/*
 * Checks how raw levels become named bands. The instrument type, the vibration flag, the spectrum
 * type and sometimes the settings decide whether levels are grouped into three axes and whether
 * names are stored, computed or multiples of the line separation. Each test level equals its own
 * position, so a band's value shows which positions it was read from. Unusable combinations are
 * expected to end in a runtime error.
 */
#include "Measurement/spectrumParser.h"

#include "Measurement/VibrationValues.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace quorral;

namespace {

// Levels 0, 1, 2, ... followed by the separation and the FFT flag.
RawSpectrum spectrum(std::size_t n, double separation = 0.0, bool fft = false) {
    RawSpectrum s;
    for (std::size_t i = 0; i < n; ++i) s.levels.push_back(static_cast<double>(i));
    s.fftSeparation = separation;
    s.fft = fft;
    return s;
}

std::vector<std::string> labelsOf(const std::vector<std::shared_ptr<const Value>>& bands) {
    std::vector<std::string> out;
    for (const auto& b : bands) out.push_back(b->name());
    return out;
}

// An empty message accepts any std::runtime_error, for cases where the text is not fixed. Other
// kinds of exception are not caught here and fail the test.
void expectFailure(const RawSpectrum& s, const std::string& type, bool vib, const std::string& spectrumType,
                   const GeneralPtr& general, const std::string& message) {
    try {
        SpectrumParser::parse(s, type, vib, spectrumType, general);
        ADD_FAILURE() << "expected " << message;
    } catch (const std::runtime_error& e) {
        if (!message.empty()) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

}  // namespace

TEST(SpectrumParser, ThreeAxesOfType342) {
    const auto bands = SpectrumParser::parse(spectrum(108), "342", true, "1/3 Octave");
    ASSERT_EQ(bands.size(), 36u);
    EXPECT_EQ(bands[0]->name(), "0.1");
    EXPECT_EQ(bands[1]->name(), "0.125");
    EXPECT_EQ(bands[32]->name(), "160.0");
    EXPECT_EQ(bands[35]->name(), "Total BL Wm");
    // The axes follow one another, each 108 / 3 = 36 levels long, so band 5 takes positions 5, 5 +
    // 36 = 41 and 5 + 72 = 77.
    EXPECT_EQ(bands[5]->value(), Json::array({5.0, 41.0, 77.0}));
    EXPECT_NE(dynamic_cast<const SpectrumValueVibrations*>(bands[5].get()), nullptr);
    EXPECT_EQ(bands[5]->unit(), "dB");
}

TEST(SpectrumParser, Type342WithAnotherCount) {
    expectFailure(spectrum(42), "342", true, "1/1 Octave", nullptr, "Unsupported vibration spectrum");
    const auto bands = SpectrumParser::parse(spectrum(42), "342", false, "1/1 Octave");
    // Without the vibration flag there is no grouping: each level is a band with a single number.
    // The names cover 14 rows, so bands from 14 on stay unnamed but are still returned.
    ASSERT_EQ(bands.size(), 42u);
    EXPECT_EQ(bands[0]->name(), "0.125");
    EXPECT_EQ(bands[10]->name(), "125.0");
    EXPECT_EQ(bands[13]->name(), "BL Wm");
    EXPECT_EQ(bands[14]->name(), "");
    EXPECT_EQ(bands[41]->value(), 41.0);
}

TEST(SpectrumParser, ThreeAxesOfTypes624And627) {
    // When the FFT flag is off, the separation tells where the names start: 0.8 starts at the
    // first row of the table and 1.0 one row later. So 20 bands from 0.8 end at 63.0, and 16 bands
    // from 1.0 end at 31.5.
    auto bands = SpectrumParser::parse(spectrum(60, 0.8), "624", true);
    ASSERT_EQ(bands.size(), 20u);
    EXPECT_EQ(bands[0]->name(), "0.8");
    EXPECT_EQ(bands[19]->name(), "63.0");
    EXPECT_EQ(bands[3]->value(), Json::array({3.0, 23.0, 43.0}));

    bands = SpectrumParser::parse(spectrum(48, 1.0), "627", true);
    ASSERT_EQ(bands.size(), 16u);
    EXPECT_EQ(bands[0]->name(), "1.0");
    EXPECT_EQ(bands[15]->name(), "31.5");

    // Twelve levels are labelled from the twelve-row table.
    EXPECT_EQ(labelsOf(SpectrumParser::parse(spectrum(12, 1.0), "624", true)),
              (std::vector<std::string>{"63.0", "125.0", "250.0", "500.0"}));

    // With the FFT flag on, names are multiples of the separation with one decimal. Exact halves
    // go to the even digit: 0.25 gives 0.2, 0.75 gives 0.8 and 1.25 gives 1.2.
    bands = SpectrumParser::parse(spectrum(18, 0.25, true), "624", true);
    EXPECT_EQ(labelsOf(bands), (std::vector<std::string>{"0.0", "0.2", "0.5", "0.8", "1.0", "1.2"}));
    EXPECT_EQ(bands[1]->value(), Json::array({1.0, 7.0, 13.0}));

    // 101 / 3 gives 33 in whole numbers, so the axes start at 0, 33 and 66, and the last two
    // levels belong to no band.
    bands = SpectrumParser::parse(spectrum(101, 0.8), "624", true);
    ASSERT_EQ(bands.size(), 33u);
    EXPECT_EQ(bands[32]->value(), Json::array({32.0, 65.0, 98.0}));

    // A separation of 0.5 matches neither start of the table. The message says 624 for type 627 as
    // well.
    expectFailure(spectrum(60, 0.5), "627", true, "", nullptr, "Error getting 624 label offset");
}

TEST(SpectrumParser, Types746And742) {
    // On these types an FFT spectrum is not split into axes, and its last level is the total, not
    // a line.
    auto bands = SpectrumParser::parse(spectrum(4, 12.5, true), "746", false, "FFT");
    EXPECT_EQ(labelsOf(bands), (std::vector<std::string>{"0.0", "12.5", "25.0", "Total"}));
    EXPECT_EQ(bands[3]->value(), 3.0);
    // Two decimals are kept here, against one for type 624. 4 × 0.78125 is exactly 3.125 and goes
    // to the even digit, 3.12.
    EXPECT_EQ(labelsOf(SpectrumParser::parse(spectrum(7, 0.78125, true), "742", false, "FFT")),
              (std::vector<std::string>{"0.0", "0.78", "1.56", "2.34", "3.12", "3.91", "Total"}));

    auto audio = std::make_shared<MeasurementGeneral>();
    // This setting moves the computed names to the range that starts at 21.1. Without it, as in
    // the 1/12 octave case below, the full range starting at 0.729 is used.
    audio->other["band"] = std::string("Audio");
    bands = SpectrumParser::parse(spectrum(64), "746", false, "1/6 Octave", audio);
    ASSERT_EQ(bands.size(), 64u);
    EXPECT_EQ(bands[0]->name(), "21.1");
    EXPECT_EQ(bands[1]->name(), "23.7");
    EXPECT_EQ(bands[2]->name(), "26.6");
    EXPECT_EQ(bands[9]->name(), "59.6");  // computed, not the stored 60.0
    // The last three levels are the totals whatever the count, so 64 levels leave 61 computed
    // names.
    EXPECT_EQ(bands[61]->name(), "Total A");
    EXPECT_EQ(bands[62]->name(), "Total C");
    EXPECT_EQ(bands[63]->name(), "Total Z");
    EXPECT_EQ(bands[63]->value(), 63.0);

    bands = SpectrumParser::parse(spectrum(10), "742", false, "1/12 Octave", std::make_shared<MeasurementGeneral>());
    EXPECT_EQ(bands[0]->name(), "0.729");

    bands = SpectrumParser::parse(spectrum(38), "746", false, "1/3 Octave");
    EXPECT_EQ(bands[0]->name(), "8.0");
    EXPECT_EQ(bands[34]->name(), "20.0k");
    EXPECT_EQ(bands[37]->name(), "Total Z");

    // The flag decides, not the name "FFT": with it off, seven levels take their names from the
    // stored seven-row table.
    bands = SpectrumParser::parse(spectrum(7, 12.5, false), "746", false, "FFT");
    EXPECT_EQ(bands[0]->name(), "63.0");

    // An FFT spectrum without levels lacks even its total. The next two cases fail because two
    // levels cannot hold three totals, and because computed names need a settings object.
    expectFailure(spectrum(0, 12.5, true), "746", false, "FFT", nullptr, "");
    expectFailure(spectrum(2), "746", false, "1/6 Octave", std::make_shared<MeasurementGeneral>(), "");
    expectFailure(spectrum(10), "746", false, "1/6 Octave", nullptr, "");
}

TEST(SpectrumParser, OtherTypesAndEmptySpectra) {
    const auto bands = SpectrumParser::parse(spectrum(31), "", false, "1/3 Octave");
    ASSERT_EQ(bands.size(), 31u);
    EXPECT_EQ(bands[19]->name(), "1.60k");
    EXPECT_NE(dynamic_cast<const SpectrumValue*>(bands[0].get()), nullptr);
    // Without the vibration flag a band must not be of the three-axis class, even though both
    // classes can be reached through the same base pointer.
    EXPECT_EQ(dynamic_cast<const SpectrumValueVibrations*>(bands[0].get()), nullptr);
    expectFailure(spectrum(31), "458", true, "", nullptr, "Unsupported vibration spectrum");

    // No levels, but separation and flag set, means an empty result and no error. A RawSpectrum
    // left as constructed, in the last case, has neither of them set and fails.
    EXPECT_TRUE(SpectrumParser::parse(spectrum(0, 0.25, true), "624", true).empty());
    EXPECT_TRUE(SpectrumParser::parse(spectrum(0, 1.0), "627", true).empty());
    EXPECT_TRUE(SpectrumParser::parse(spectrum(0), "746", false, "1/3 Octave").empty());
    EXPECT_TRUE(SpectrumParser::parse(spectrum(0), "342").empty());
    expectFailure(RawSpectrum{}, "342", false, "", nullptr, "");
}
