/*
 * Checks the conversion of decibel levels into velocity and acceleration, both in place with
 * convert and as a new value with converted. The numbers follow 10^(level/20) / 1000000 with
 * rounding, so 120 dB gives 1 and 140 dB gives 10 in either unit. A value keeps the level it was
 * read with, and later conversions start from that level. Other units and unknown targets are left
 * alone, and a conversion that cannot be done throws without changing the value.
 */
#include "Measurement/UnitConverter.h"

#include "Measurement/MeteoMeasurementValues.h"
#include "Measurement/SoundValues.h"
#include "Measurement/VibrationValues.h"
#include "common/jsonText.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

using namespace quorral;

namespace {

const std::string mms = UnitConverter::velocity;
const std::string ms2 = UnitConverter::acceleration;

}  // namespace

TEST(UnitConverter, UnitTexts) {
    EXPECT_EQ(mms, "mm/s");
    EXPECT_EQ(ms2, "m/s\xc2\xb2");
}

TEST(UnitConverter, DecibelsIntoVelocityAndAcceleration) {
    const struct {
        Json level;
        Json expected;
    } cases[] = {
        {"0", 0.000001},  {"60", 0.001}, {"80", 0.01},  {"93.5", 0.047},  {"94.5", 0.053}, {"110", 0.32},
        {"120.0", 1},     {"123.4", 1.48}, {"126.3", 2.065}, {"140", 10},   {"180", 1000},  {true, 0.0000011},
        {"-inf", 0},
    };
    // For 60 the power is 10^3, and divided by a million that is 0.001. The level true counts as 1
    // dB, and minus infinity gives a power of zero and so 0.
    for (const auto& c : cases) {
        for (const auto& target : {mms, ms2}) {
            RMS v(c.level, nullptr, 1);
            UnitConverter::convert(v, target);
            EXPECT_EQ(v.value(), c.expected) << c.level.dump() << " " << target;
            // JSON numbers compare equal across types, so 1 and 1.0 would both pass the check
            // above. Whole results have to be stored as integers, which changes their text in a
            // reply.
            EXPECT_EQ(v.value().is_number_integer(), c.expected.is_number_integer()) << c.level.dump();
            EXPECT_EQ(v.unit(), target);
        }
    }
}

TEST(UnitConverter, ConversionsAlwaysStartFromTheValueAsRead) {
    RMS v("120.0", nullptr, 1);
    UnitConverter::convert(v, mms);
    // Were the second call to start from the converted 1, it would take it for 1 dB and give
    // 0.0000011.
    UnitConverter::convert(v, mms);
    EXPECT_EQ(v.value(), 1);
    UnitConverter::convert(v, ms2);
    EXPECT_EQ(v.value(), 1);
    EXPECT_EQ(v.unit(), ms2);
    // Going back to dB restores 120.0 as it was read, not a level worked out from the rounded
    // result.
    UnitConverter::convert(v, "dB");
    EXPECT_EQ(replyText(v.get()), R"({"name": "RMS X", "value": 120.0, "unit": "dB"})");

    RMS w("126.3", nullptr, 1);
    UnitConverter::convert(w, mms);
    UnitConverter::convert(w, ms2);
    EXPECT_EQ(w.value(), 2.065);
}

TEST(UnitConverter, ListsElementByElement) {
    SpectrumValueVibrations band("1.0", Json::array({80.0, 120.0, 140.0}));
    UnitConverter::convert(band, mms);
    EXPECT_EQ(replyText(band.get()), R"({"name": "1.0", "value": [0.01, 1, 10], "unit": "mm/s"})");

    // A single number is held as a list of one, and stays a list through the conversion and back.
    SpectrumValueVibrations single("1.0", 85.5);
    UnitConverter::convert(single, ms2);
    EXPECT_EQ(single.value(), Json::array({0.019}));
    UnitConverter::convert(single, "dB");
    EXPECT_EQ(single.value(), Json::array({85.5}));
}

TEST(UnitConverter, OtherTargetsAndOtherUnitsChangeNothing) {
    // DF is read in Hz, not dB, so even the targets that work for other vibration values do
    // nothing to it.
    DF df("12.5", nullptr, 2);
    for (const auto& target : {std::string("dB"), mms, ms2}) {
        UnitConverter::convert(df, target);
        EXPECT_EQ(df.value(), 12.5);
        EXPECT_EQ(df.unit(), "Hz");
    }

    RMS v("140", nullptr, 1);
    UnitConverter::convert(v, mms);
    for (const std::optional<std::string>& target : {std::optional<std::string>("Hz"), std::optional<std::string>("g"),
                                                      std::optional<std::string>()}) {
        // A target that is unknown or not given keeps the conversion already made; it does not
        // fall back to dB.
        UnitConverter::convert(v, target);
        EXPECT_EQ(v.value(), 10);
        EXPECT_EQ(v.unit(), mms);
    }

    const WindSpeed wind(3.5);
    for (const std::optional<std::string>& target :
         {std::optional<std::string>(), std::optional<std::string>(mms), std::optional<std::string>(ms2)}) {
        const auto copy = UnitConverter::converted(wind, target);
        EXPECT_EQ(copy->value(), 3.5);
        EXPECT_EQ(copy->unit(), "m/s");
    }
}

TEST(UnitConverter, FailuresLeaveTheValueAsItWas) {
    const struct {
        Json level;
        std::string target;
    } cases[] = {
        {"N/A", mms},                         // not a number
        {"6400", mms},                        // the power of ten overflows
        {"6300", mms},                        // the factor 1000 overflows
        {"6400", ms2},
        {"inf", ms2},
        {"nan", mms},
        {Json::array({80.0, 7000.0}), mms},  // one element overflows
    };
    // The result for 6300 would be 10^(315 - 6) = 10^309, beyond the largest double of about 1.8 *
    // 10^308. In the list, 80.0 could be converted, but the overflow of 7000.0 has to leave both
    // elements as they were.
    for (const auto& c : cases) {
        RMS v(c.level, nullptr, 1);
        const Json before = v.get();
        EXPECT_ANY_THROW(UnitConverter::convert(v, c.target)) << c.level.dump();
        // Compared as text because a NaN is not equal to itself.
        EXPECT_EQ(v.get().dump(), before.dump()) << c.level.dump();
    }
    RMS missing("x", nullptr, 1);
    // N/A fails only when a number is needed; asking for dB, the unit it already has, passes.
    UnitConverter::convert(missing, "dB");
    EXPECT_EQ(missing.value(), "N/A");
    EXPECT_EQ(missing.unit(), "dB");
}

TEST(UnitConverter, ConvertedCopyLeavesTheSharedValueAlone) {
    // Being const, the source can only be converted through a copy, which keeps the name and takes
    // the new value and unit.
    const Leq shared("94.5", nullptr, 1);
    const auto copy = UnitConverter::converted(shared, mms);
    EXPECT_EQ(copy->value(), 0.053);
    EXPECT_EQ(copy->unit(), mms);
    EXPECT_EQ(copy->name(), "Leq");
    EXPECT_EQ(shared.value(), 94.5);
    EXPECT_EQ(shared.unit(), "dB");
}
