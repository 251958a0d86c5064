/*
 * Exercises the value classes that hold one reading: how given JSON becomes a number, a list, a
 * truth value or "N/A", and how a value is then written, rounded, compared and copied.
 * SpectrumValue stands in for plain values because its name is passed in, while Leq and Lmax build
 * their names from the settings of a profile. That difference also decides equality, where a
 * measurement value on either side makes the name alone count.
 */
#include "Measurement/MeasurementValues.h"

#include "Measurement/MeteoMeasurementValues.h"
#include "Measurement/SoundValues.h"
#include "Measurement/VibrationValues.h"
#include "common/jsonText.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <unordered_set>

using namespace quorral;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(ValueReading, TextsNumbersListsAndTruthValues) {
    // The whole text has to be a number: outer spaces are allowed, but a unit, a decimal comma or
    // a hexadecimal form gives "N/A". One bad element makes the entire list "N/A", while an empty
    // list remains a list.
    const struct {
        Json given;
        Json expected;
    } cases[] = {
        {"45.2", 45.2},
        {"  45.2 ", 45.2},
        {"-3", -3.0},
        {"1e3", 1000.0},
        {"2.5e1", 25.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"inf", kInf},
        {"-Infinity", -kInf},
        {7, 7.0},
        {"", "N/A"},
        {"-", "N/A"},
        {"45,2", "N/A"},
        {"0x10", "N/A"},
        {"45.2dB", "N/A"},
        {"?", "N/A"},
        {nullptr, "N/A"},
        {Json::array({"1", "2.5"}), Json::array({1.0, 2.5})},
        {Json::array({"1", "x"}), "N/A"},
        {Json::array(), Json::array()},
        {true, true},
        {false, false},
    };
    for (const auto& c : cases) {
        const SpectrumValue v("1.0k", c.given);
        EXPECT_EQ(v.value(), c.expected) << c.given.dump();
        EXPECT_EQ(v.value().is_boolean(), c.expected.is_boolean()) << c.given.dump();
        // No unit conversion takes place here, so the original value and unit equal the current
        // ones.
        EXPECT_EQ(v.originalValue(), v.value());
        EXPECT_EQ(v.unit(), "dB");
        EXPECT_EQ(v.originalUnit(), "dB");
    }
    // NaN is not equal to itself, so it cannot be a row of the table and is tested with isnan.
    const SpectrumValue nan("1.0k", "nan");
    EXPECT_TRUE(std::isnan(nan.value().get<double>()));
}

TEST(ValueRecord, MembersInOrderAndExactText) {
    EXPECT_EQ(replyText(SpectrumValue("1.0k", "45.2").get()), R"({"name": "1.0k", "value": 45.2, "unit": "dB"})");
    // A whole number is stored as a floating-point one and therefore prints as 45.0. The third
    // argument replaces the default unit dB.
    EXPECT_EQ(replyText(SpectrumValue("31.5", 45, "Hz").get()), R"({"name": "31.5", "value": 45.0, "unit": "Hz"})");
    EXPECT_EQ(replyText(SpectrumValue("1.0k", Json::array({"45.2", "46", "47.1"})).get()),
              R"({"name": "1.0k", "value": [45.2, 46.0, 47.1], "unit": "dB"})");
    EXPECT_EQ(replyText(SpectrumValue("x", "0.00001").get()), R"({"name": "x", "value": 1e-05, "unit": "dB"})");
    EXPECT_EQ(replyText(SpectrumValue("x", "bad").get()), R"({"name": "x", "value": "N/A", "unit": "dB"})");
    EXPECT_EQ(replyText(SpectrumValue("x", true).get()), R"({"name": "x", "value": true, "unit": "dB"})");
}

TEST(ValueRecord, TextFormAndLookupByKey) {
    const SpectrumValue v("LAeq", "45.3");
    // Name, value and unit are joined without separators, and unlike in the JSON record "N/A" has
    // no quotes.
    EXPECT_EQ(v.text(), "LAeq45.3dB");
    EXPECT_EQ(SpectrumValue("x", "?").text(), "xN/AdB");
    EXPECT_EQ(SpectrumValue("x", Json::array({1, 2.5})).text(), "x[1.0, 2.5]dB");
    EXPECT_EQ(v["name"], Json("LAeq"));
    EXPECT_EQ(v["value"], Json(45.3));
    EXPECT_EQ(v["unit"], Json("dB"));
    // A key that is not in the record gives std::nullopt and does not throw.
    EXPECT_EQ(v["profile"], std::nullopt);
}

TEST(RoundSig, KeepsTheIntegerPartAndRoundsTheFraction) {
    // Only the fraction is cut to sig significant digits: 7.0000123 keeps its 7, and 0.0000123
    // becomes 0.000012, giving 7.000012. The exact halves 0.125 and 0.375 go to the even digit,
    // 0.12 and 0.38. 2.675 gives 2.67 because the stored double lies slightly below it. 9.999
    // carries over to 10.0 and stays a floating-point number.
    const struct {
        double x;
        int sig;
        Json expected;
    } cases[] = {
        {45.0, 2, 45},
        {-0.0, 2, 0},
        {0.0, 2, 0},
        {12.0, 2, 12},
        {123.456, 2, 123.46},
        {12345.678, 2, 12345.68},
        {0.001234, 2, 0.0012},
        {-3.14159, 2, -3.14},
        {1.05, 2, 1.05},
        {7.0000123, 2, 7.000012},
        {0.125, 2, 0.12},
        {0.375, 2, 0.38},
        {2.675, 2, 2.67},
        {9.999, 2, 10.0},
        {-0.0456, 2, -0.046},
        {7.0004, 2, 7.0004},
        {123.456, 3, 123.456},
        {0.001234, 3, 0.00123},
    };
    for (const auto& c : cases) {
        const Json result = Value::round_sig(c.x, c.sig);
        EXPECT_EQ(result, c.expected) << c.x;
        // JSON compares 45 and 45.0 as equal, so the number type needs its own check: an input
        // without a fraction must come back as an integer.
        EXPECT_EQ(result.is_number_integer(), c.expected.is_number_integer()) << c.x;
    }
    // Infinity and NaN have no fraction to round, so they are refused with an exception.
    EXPECT_THROW(Value::round_sig(kInf), std::domain_error);
    EXPECT_THROW(Value::round_sig(std::numeric_limits<double>::quiet_NaN()), std::domain_error);
}

TEST(ValueEquality, ByNameWhenOneSideIsAMeasurementValue) {
    auto general = std::make_shared<MeasurementGeneral>();
    general->filters[1] = "A";
    const Leq laeq("45.2", general, 1);
    const Leq other("50", general, 1);
    const SpectrumValue band1("1.0k", 1.0);
    const SpectrumValue band2("1.0k", 2.0);
    const Leq named1k("1", nullptr, 1);  // "Leq"
    const Humidity humidity(50.0);

    EXPECT_EQ(laeq.name(), "LAeq");
    // The values 45.2 and 50 differ, but both are named LAeq, and that is enough.
    EXPECT_TRUE(laeq == other);
    EXPECT_TRUE(laeq == "LAeq");
    EXPECT_TRUE("LAeq" == laeq);
    EXPECT_FALSE(laeq == "LAFeq");
    // Between two spectrum values a shared name is not enough for equality.
    EXPECT_FALSE(band1 == band2);
    EXPECT_TRUE(band1 == band1);
    EXPECT_TRUE(band1 == "1.0k");
    EXPECT_TRUE(humidity == "Humidity");
    EXPECT_FALSE(humidity == "humidity");
    EXPECT_FALSE(named1k == band1);

    const SpectrumValue sameNameAsSound("Leq", 3.0);
    // Both orders are tested because the rule must hold whichever side the measurement value is
    // on.
    EXPECT_TRUE(named1k == sameNameAsSound);
    EXPECT_TRUE(sameNameAsSound == named1k);
    // The hash comes from the name alone. Values that are equal by name thus hash alike, as
    // unordered containers require, and unequal bands of one name merely share a hash.
    EXPECT_EQ(std::hash<Value>{}(band1), std::hash<Value>{}(band2));
    EXPECT_EQ(std::hash<Value>{}(laeq), std::hash<std::string>{}("LAeq"));
}

TEST(ValueCopy, CloneKeepsClassNameAndValues) {
    auto general = std::make_shared<MeasurementGeneral>();
    general->filters[2] = "C";
    general->detectors[2] = "S";
    const Lmax original("61.5", general, 2);
    const auto copy = original.clone();
    // The copy is held through a base pointer, so the cast is what shows that it is still an Lmax.
    ASSERT_NE(dynamic_cast<const Lmax*>(copy.get()), nullptr);
    EXPECT_EQ(copy->get(), original.get());
    // The name joins filter C and detector S of profile 2, so the copy kept what its name is built
    // from.
    EXPECT_EQ(copy->name(), "LCSmax");
    EXPECT_TRUE(*copy == original);
}
