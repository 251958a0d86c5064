// Unit conversion of result values, and a record written straight into a
// rendered reply: the same reply text and log notation as the record's tree.
#include "Measurement/MeasurementValues.h"
#include "Measurement/UnitConverter.h"
#include "Measurement/measurement.h"
#include "dispatch/RenderedJson.h"
#include "requestActions/resultValues.h"

#include <gtest/gtest.h>

#include <limits>

using namespace quorral;

namespace {

// Tests two steps on the way from read values to a reply: converting values to another unit, and
// writing a record directly as text. `band` makes the values for both. The conversion tests look
// at object identity as well as content, because untouched values must be the same objects that
// were handed in. The writing test renders each record twice, once through its tree and once
// directly, and expects equal reply and log text.
std::shared_ptr<const Value> band(const char* name, const Json& value, const char* unit = "dB") {
    return std::make_shared<SpectrumValue>(name, value, unit);
}

// The numbers follow the 20 dB per decade rule: 120 dB becomes 1, and 80 dB, 40 dB lower, becomes
// 0.01. "N/A" cannot be converted, so it ends the conversion: the 80.0 behind it stays in dB
// although it could have been converted by itself, and `complete` is false.
TEST(ConvertValues, ValuesTheConversionLeavesAsTheyAreAreKeptOthersAreCopies) {
    const std::string dB = UnitConverter::decibel, ms2 = UnitConverter::acceleration;
    const ValueList read{band("Aw", 120.0), band("Av", "N/A"), band("Ax", 80.0)};
    // Converted ahead of the table because one case takes these results as its input and turns
    // them back into dB.
    const auto inMs2 = convertValues({read[0], read[2]}, ms2);
    // Ends the test here if the input for that case is not fully converted.
    ASSERT_TRUE(inMs2.complete);
    struct Case {
        const char* what;
        ValueList values;
        std::optional<std::string> unit;
        bool complete;
        std::vector<Json> expected;  // value and unit of each result
        std::vector<bool> same;      // the very value handed in
    };
    const std::vector<Case> cases{
        {"no unit", read, std::nullopt, true, {{120.0, dB}, {"N/A", dB}, {80.0, dB}}, {true, true, true}},
        {"the unit read in", read, dB, true, {{120.0, dB}, {"N/A", dB}, {80.0, dB}}, {true, true, true}},
        {"another unit", {read[0], read[2]}, ms2, true, {{1, ms2}, {0.01, ms2}}, {false, false}},
        {"back from a converted value", inMs2.values, dB, true, {{120.0, dB}, {80.0, dB}}, {false, false}},
        {"stops at a value it cannot convert", read, ms2, false, {{1, ms2}, {"N/A", dB}, {80.0, dB}},
         {false, true, true}},
    };
    for (const auto& test : cases) {
        const auto converted = convertValues(test.values, test.unit);
        EXPECT_EQ(converted.complete, test.complete) << test.what;
        // Has to hold before the loop below indexes `values` by the expected size.
        ASSERT_EQ(converted.values.size(), test.expected.size()) << test.what;
        for (std::size_t i = 0; i < test.expected.size(); ++i) {
            EXPECT_EQ(Json::array({converted.values[i]->value(), converted.values[i]->unit()}), test.expected[i])
                << test.what << ", value " << i;
            // Compares the pointers, not the contents. In the case that goes back to dB the
            // numbers are the first ones again, yet the objects must be new.
            EXPECT_EQ(converted.values[i] == test.values[i], test.same[i]) << test.what << ", value " << i;
        }
    }
}

// `fields` goes into the record as its object and `results` as its values; `what` labels a failed
// check.
struct RecordCase {
    const char* what;
    Json fields;
    ValueList results;
};

// The cases vary the place of a "results" key among the fields (absent, in the middle, first), the
// types of the values and the characters that need escaping. The NUL is appended as a string of
// length one because a literal converted to a string would end at it.
std::vector<RecordCase> recordCases() {
    const ValueList some{band("LAeq", 45.3), band("LCpk", 101.25, "dB(C)"), band("Lmin", -3.0)};
    // Whole numbers as a unit conversion leaves them: integers.
    const ValueList converted =
        convertValues({band("Aw", 120.0), band("Av", 83.0)}, std::string(UnitConverter::acceleration)).values;
    return {
        {"typical fields, results last",
         Json{{"serial", "1001"}, {"type", "SV 971"}, {"status", 1}, {"measurement", true}, {"measurementMode", "sound"}},
         some},
        {"no fields, no results", Json::object(), {}},
        {"a results key among the fields keeps its place",
         Json{{"serial", "7"}, {"results", "placeholder"}, {"after", nullptr}}, some},
        {"a results key first", Json{{"results", Json::array()}, {"x", 1}}, converted},
        {"odd field values",
         Json{{"text", "quote \" backslash \\ tab \t newline \n nul " + std::string(1, '\0') + " end"},
              {"unicode", "Grüße — ≥ 𝄞"},
              {"control", "\x01\x1f\x7f"},
              {"numbers", Json::array({0, -1, 1e-7, 1e300, -0.0, 123456789012345LL, 0.1 + 0.2,
                                       std::numeric_limits<std::uint64_t>::max()})},
              {"nested", Json{{"a", Json::array({Json::object(), Json::array(), nullptr, false})}, {"b", {{"c", "d"}}}}},
              {"empty key", ""},
              {"", "value of the empty key"}},
         {}},
        {"odd result values",
         Json{{"serial", "ü"}},
         {band("N/A text", "N/A"), band("not a number", "abc"), band("list", Json::array({1.5, 2.0, -0.25})),
          band("truth", true), band("quote\"name", 1.0, "unit \"q\" ü"), band("", 0.0, "")}},
    };
}

// No expected text is spelled out: the tree from `toJson` is the measure, so a change there moves
// the expectation too.
TEST(WriteRecord, GivesTheRecordTreesReplyTextAndLogNotation) {
    for (const auto& test : recordCases()) {
        MeasurementRecord record{test.fields, test.results};
        // The log limit cuts the notation short in some of the cases and
        // keeps it whole in the others.
        for (const std::size_t logLimit : {std::size_t{20}, std::size_t{120}, std::size_t{100000}}) {
            // The limit concerns the log text; the reply text is compared at every limit and must
            // be whole each time.
            RenderedJson fromTree(logLimit);
            fromTree.value(record.toJson());
            RenderedJson written(logLimit);
            writeRecord(written, record);
            EXPECT_EQ(written.jsonText(), fromTree.jsonText()) << test.what;
            EXPECT_EQ(written.logText().text(), fromTree.logText().text()) << test.what << ", limit " << logLimit;
            EXPECT_EQ(written.logText().characters(), fromTree.logText().characters()) << test.what;
            // A directly written record must count as one finished value, like the tree, with no
            // bracket left open.
            EXPECT_EQ(written.outermostValues(), 1u);
            EXPECT_TRUE(written.closed());
        }
    }
}

}  // namespace
