/*
 * Checks how vibration values are named, which unit they start with and how spectrum bands hold
 * their numbers. The name joins a result name with an axis letter chosen by the profile number: 1
 * is X, 2 is Y and 3 is Z. The settings pointer is null throughout, so names and units here have
 * to come from the class and the profile alone.
 */
#include "Measurement/VibrationValues.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace quorral;

namespace {

using Maker = std::function<std::unique_ptr<Value>(int profile)>;

template <class T>
Maker make() {
    return [](int profile) { return std::make_unique<T>("80", nullptr, profile); };
}

}  // namespace

TEST(VibrationValueNames, ResultNameAndAxis) {
    const struct {
        Maker maker;
        const char* x;  // profile 1
        const char* y;  // profile 2
        const char* z;  // profile 3
        const char* other;  // profiles 0, 4 and -1
        const char* unit;
    } cases[] = {
        {make<RMS>(), "RMS X", "RMS Y", "RMS Z", "RMS", "dB"},
        {make<aw>(), "aw X", "aw Y", "aw Z", "aw", "dB"},
        {make<Peak>(), "Peak X", "Peak Y", "Peak Z", "Peak", "dB"},
        {make<Max>(), "Max X", "Max Y", "Max Z", "Max", "dB"},
        {make<P_P>(), "P-P X", "P-P Y", "P-P Z", "P-P", "dB"},
        {make<CRF>(), "CRF X", "CRF Y", "CRF Z", "CRF", "dB"},
        {make<DF>(), "DF X", "DF Y", "DF Z", "DF", "Hz"},
        {make<aren>(), "aren X", "aren Y", "aren Z", "aren", "dB"},
        {make<VDVR>(), "VDVR X", "VDVR Y", "VDVR Z", "VDVR", "dB"},
        {make<VDV>(), "VDV X", "VDV Y", "VDV Z", "VDV", "dB"},
        {make<msdv>(), "msdv X", "msdv Y", "msdv Z", "msdv", "dB"},
        {make<A8>(), "A8", "A8", "A8", "A8", "dB"},
        {make<PeakVector>(), "Peak Vector X", "Peak Vector Y", "Peak Vector Z", "Peak Vector", "dB"},
        {make<awv>(), "awv X", "awv Y", "awv Z", "awv", "dB"},
        {make<CExp>(), "CExp", "CExp", "CExp", "CExp", "dB"},
    };
    // Profiles outside 1 to 3 get the bare name without a trailing space. A8 and CExp carry no
    // axis, so their name is the same for each profile, and DF alone is in Hz.
    for (const auto& c : cases) {
        EXPECT_EQ(c.maker(1)->name(), c.x);
        EXPECT_EQ(c.maker(2)->name(), c.y);
        EXPECT_EQ(c.maker(3)->name(), c.z);
        for (int profile : {0, 4, -1}) EXPECT_EQ(c.maker(profile)->name(), c.other) << profile;
        EXPECT_EQ(c.maker(1)->unit(), c.unit) << c.x;
        // Before any conversion the current unit and the original one agree; UnitConverter changes
        // only the current one.
        EXPECT_EQ(c.maker(1)->originalUnit(), c.unit) << c.x;
    }
}

TEST(VibrationValueNames, AwIsMadeThroughRms) {
    const aw value("80", nullptr, 3);
    // aw derives from RMS and keeps its result name, so code that goes by resultName or casts to
    // RMS also picks up aw. Only name tells the two apart.
    EXPECT_EQ(value.resultName(), "RMS");
    EXPECT_EQ(value.name(), "aw Z");
    EXPECT_NE(dynamic_cast<const RMS*>(&value), nullptr);
}

TEST(VibrationValueNames, DefaultMadeValue) {
    const VibrationValue value;
    EXPECT_EQ(value.value(), "N/A");
    EXPECT_EQ(value.unit(), "dB");
    EXPECT_EQ(value.profile(), -1);
    EXPECT_EQ(value.name(), "");
}

TEST(SpectrumValueVibrations, ValueIsAlwaysAList) {
    // A lone number is wrapped into a list, so readers need not handle two shapes.
    EXPECT_EQ(SpectrumValueVibrations("1.0", 80.0).value(), Json::array({80.0}));
    EXPECT_EQ(SpectrumValueVibrations("1.0", Json::array({80.0, 120.0, 140.0})).value(),
              Json::array({80.0, 120.0, 140.0}));
    // The element x is no number, and the whole value turns into the text N/A instead of a list
    // with a gap. Code that walks the list has to allow for this.
    EXPECT_EQ(SpectrumValueVibrations("1.0", Json::array({"80", "x"})).value(), "N/A");
    EXPECT_EQ(SpectrumValueVibrations("1.0", 80.0).name(), "1.0");
}
