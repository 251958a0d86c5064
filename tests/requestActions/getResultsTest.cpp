// "getResults" over readings of simulated instruments in the recent-values
// store, through the dispatcher.
#include "Measurement/UnitConverter.h"
#include "requestActions/instrumentActionsFixture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorral;
using namespace quorral::test;

namespace {

constexpr const char* unhandled = "An unhandled error occurred during execution. Please try again!";
// Unit text expected on converted vibration values, taken from the converter itself so that the
// two cannot drift apart.
const std::string acceleration = UnitConverter::acceleration;

class GetResults : public InstrumentActionsTest {
protected:
    // Two instruments, each with one polled reading as its latest.
    void SetUp() override {
        // The instruments must be connected before they can be polled. The tests rely on this
        // pairing: 1001 answers as the sound instrument and 1002 as the vibration one.
        connect("742:1001,342:1002");
        for (const char* serial : {"1001", "1002"}) {
            readings[serial] = poll(serial);
            store.set(serial, readings[serial]);
        }
    }

    // The reading's current results as read: name -> value.
    std::map<std::string, Json> asRead(const std::string& serial) const {
        // Keyed by name, so a result is looked up by its name whatever its place in the reply.
        std::map<std::string, Json> out;
        for (const auto& value : Measurement::getValues(readings.at(serial)->values))
            out[value->name()] = value->value();
        return out;
    }

    // Keeps the order of the entry, so comparing with a list of names checks the order of the
    // results too.
    static std::vector<std::string> namesOf(const Json& entry) {
        std::vector<std::string> names;
        for (const auto& result : entry["results"]) names.push_back(result["name"]);
        return names;
    }

    std::map<std::string, std::shared_ptr<const Measurement>> readings;
};

// Sinks what a new instrument leaves in the store.
class NoStore : public RecentValues {
public:
    // With these empty overrides an instrument that registers leaves not even a placeholder
    // behind, which puts its serial in the state of having no reading at all.
    void put(std::shared_ptr<const Measurement>) override {}
    void setLatest(const std::string&, std::shared_ptr<const Measurement>) override {}
    void deviceConnected(const std::string&) override {}
    void putEmpty(const std::string&) override {}
};

}  // namespace

TEST_F(GetResults, AnEntryPerInstrumentWithItsResultsInTheUnitTheClientSees) {
    // The flag says whether vibration levels are expected in dB or converted. An ASSERT in here
    // leaves only the lambda, so the later calls still run after a failure.
    const auto check = [&](const Json& reply, bool vibrationsInDb) {
        ASSERT_EQ(reply["Status"], "ok") << reply.dump();
        ASSERT_EQ(reply["Response"].size(), 2u);
        const Json& sound = reply["Response"].at(0);
        EXPECT_EQ(sound["serial"], "1001");
        // Comparing the keys as a list fixes their order in the reply as well as their presence.
        std::vector<std::string> keys;
        for (const auto& [key, value] : sound.items()) keys.push_back(key);
        EXPECT_EQ(keys,
                  (std::vector<std::string>{"serial", "type", "status", "measurement", "measurementMode", "results"}));
        EXPECT_EQ(sound["measurementMode"], "sound");
        ASSERT_FALSE(sound["results"].empty());
        for (const auto& result : sound["results"]) {
            // The whole object is compared, so an extra field in a result fails as well as a wrong
            // value.
            EXPECT_EQ(result,
                      (Json{{"name", result["name"]}, {"value", asRead("1001")[result["name"]]}, {"unit", "dB"}}));
        }
        const Json& vibration = reply["Response"].at(1);
        EXPECT_EQ(vibration["measurementMode"], "vibrations");
        ASSERT_FALSE(vibration["results"].empty());
        for (const auto& result : vibration["results"]) {
            const double level = asRead("1002")[result["name"]].get<double>();
            if (vibrationsInDb) {
                EXPECT_EQ(result["unit"], "dB");
                EXPECT_EQ(result["value"], level);
            } else {
                EXPECT_EQ(result["unit"], acceleration);
                // A level L in dB stands for 10^(L/20 - 6): 120 dB gives 10^0 = 1, and 100 dB
                // gives 10^-1 = 0.1. The value may be off by 5% of the expected one.
                EXPECT_NEAR(result["value"].get<double>(), std::pow(10.0, level / 20 - 6),
                            std::pow(10.0, level / 20 - 6) * 0.05)
                    << result["name"];
            }
        }
    };
    check(run({{"Request", "getResults"}}), false);
    // The text "no" switches dB on: what counts is that the text is not empty, not what it says.
    // The number 0 below leaves it off, like a missing parameter.
    check(run({{"Request", "getResults"}, {"Params", {{"vibrationsDB", "no"}}}}), true);
    // Nothing of a conversion stays with the stored reading.
    check(run({{"Request", "getResults"}, {"Params", {{"vibrationsDB", 0}}}}), false);
    // The readings fetched in SetUp must still hold their dB values after two converting requests,
    // since later requests start from the same readings.
    for (const auto& value : Measurement::getValues(readings["1002"]->values)) {
        EXPECT_EQ(value->value(), value->originalValue());
        EXPECT_EQ(value->unit(), "dB");
    }
    EXPECT_TRUE(noted("1001"));
    EXPECT_TRUE(noted("1002"));
}

TEST_F(GetResults, ResultsAndAverageChooseWhatIsShown) {
    const struct {
        Json params;
        std::vector<std::string> names;  // of the sound instrument
    } cases[] = {
        {{{"results", {"LAF", "LCS", "nope", 5}}}, {"LAF", "LCS"}},
        {{{"results", "LAFmax,LCS"}}, {"LAF", "LAFmax", "LCS"}},  // the names found within the text
        {{{"results", {{"LZI", 0}, {"LAF", 1}}}}, {"LAF", "LZI"}},
        {{{"results", {"nope"}}}, {}},
    };
    // Names that no result has and entries that are not text are passed over. In an object the
    // keys choose and their values do not matter, so "LZI" with 0 is shown. "LAFmax,LCS" also
    // brings "LAF", because that name occurs inside "LAFmax". The results come in the order of the
    // entry, not of the request: "LZI" was asked for first but follows "LAF".
    for (const auto& c : cases) {
        Json reply = run({{"Request", "getResults"}, {"Params", c.params}});
        ASSERT_EQ(reply["Status"], "ok") << c.params.dump();
        EXPECT_EQ(namesOf(reply["Response"].at(0)), c.names) << c.params.dump();
    }
    // An empty list means no choice, so all results are shown, while the list with only "nope"
    // above shows none.
    EXPECT_EQ(
        namesOf(run({{"Request", "getResults"}, {"Params", {{"results", Json::array()}}}})["Response"].at(0)).size(),
        asRead("1001").size());
    // A number is neither a name nor a list, and it fails the whole request with an empty response
    // instead of being ignored.
    Json reply = run({{"Request", "getResults"}, {"Params", {{"results", 5}}}});
    EXPECT_EQ(reply, (Json{{"Request", "getResults"},
                           {"Status", "error"},
                           {"Response", Json::array()},
                           {"StatusMessage", "The \"results\" parameter must be a name or a list of names"}}));

    // Only true and numbers equal to 1 ask for averages. 2 and "true" do not, unlike
    // "vibrationsDB", which takes any text that is not empty as a yes.
    for (const auto& [average, averaged] : {std::pair{Json(true), true},
                                            {Json(1), true},
                                            {Json(1.0), true},
                                            {Json(2), false},
                                            {Json("true"), false},
                                            {Json(false), false}}) {
        Json entry = run({{"Request", "getResults"}, {"Params", {{"average", average}}}})["Response"].at(0);
        EXPECT_EQ(entry.contains("integration period"), averaged) << average.dump();
        if (averaged) {
            EXPECT_EQ(entry["integration period"], "1s");
        }
    }
}

TEST_F(GetResults, AValueThatCannotBeConvertedLeavesTheRestOfItsEntryAsRead) {
    // "Peak X" (in the middle by name) has a text that is no number.
    store.set("1002", variant(readings["1002"], 'P', "x"));
    Json reply = run({{"Request", "getResults"}, {"Params", {{"devices", {"1002"}}}}});
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    const Json& results = reply["Response"].at(0)["results"];
    // Starts one past the end as the mark for "none found"; the minimum then keeps the first
    // "N/A".
    std::size_t failing = results.size();
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i]["value"] == "N/A") failing = std::min(failing, i);
    }
    ASSERT_LT(failing, results.size());
    // At least one result must come before the failing one, or the loop below would not show that
    // earlier results stay converted.
    ASSERT_GT(failing, 0u) << results.dump();
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Conversion goes through the results in order and stops at the failing one: those before
        // it carry the acceleration unit, while it and those after it stay in dB.
        EXPECT_EQ(results[i]["unit"], i < failing ? acceleration : "dB") << results[i].dump();
    }
    std::size_t warnings = 0;
    // Adds 1 for a matching line and 0 for others. One warning is expected for the reading, not
    // one for each result left unconverted.
    for (const auto& line : log.lines()) warnings += line == "WARNING - Problem converting unit";
    EXPECT_EQ(warnings, 1u);
}

TEST_F(GetResults, AMemberWithoutAReadingGetsItsOwnErrorEntryAndTheOthersTheirResults) {
    NoStore nowhere;
    // The swap has to come before connecting, since registration is when an instrument writes to
    // the store. The capturing store must be back before the request, and before the local sink
    // goes out of scope.
    setRecentValues(&nowhere);
    connect("742:1003,742:1004");
    setRecentValues(&capture);
    Json reply = run({{"Request", "getResults"}});
    EXPECT_EQ(reply["Status"], "ok");
    ASSERT_EQ(reply["Response"].size(), 4u);
    EXPECT_EQ(reply["Response"].at(1)["serial"], "1002");
    EXPECT_TRUE(reply["Response"].at(1).contains("results"));
    // The new instruments follow the two from SetUp. Their failures stay inside their own entries,
    // so the overall status above is still "ok". The text of the message is left open, but it must
    // not be empty.
    for (const int i : {2, 3}) {
        EXPECT_EQ(reply["Response"].at(i)["status"], "error");
        EXPECT_FALSE(reply["Response"].at(i)["message"].get<std::string>().empty());
    }
    // An instrument counts as used even when its entry is an error.
    EXPECT_TRUE(noted("1003"));
    EXPECT_TRUE(noted("1004"));
}
