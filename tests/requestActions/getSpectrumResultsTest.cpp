// "getSpectrumResults" over readings of simulated instruments in the
// recent-values store, through the dispatcher.
#include "Measurement/UnitConverter.h"
#include "requestActions/instrumentActionsFixture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorral;
using namespace quorral::test;

namespace {

constexpr const char* unhandled = "An unhandled error occurred during execution. Please try again!";

class GetSpectrumResults : public InstrumentActionsTest {};

// The band levels of a reading as read: label -> level.
std::map<std::string, Json> bandsAsRead(const Measurement& reading) {
    // A level is a single number for sound and a list of three numbers for a three-axis vibration
    // band, so the values are kept as Json.
    std::map<std::string, Json> out;
    for (const auto& band : reading.get_spectrum().results) out[band->name()] = band->value();
    return out;
}

}  // namespace

TEST_F(GetSpectrumResults, AnEntryPerInstrumentWithItsBandsInTheUnitTheClientSees) {
    connect("742:1001,342:1002");
    std::map<std::string, std::shared_ptr<const Measurement>> readings;
    for (const char* serial : {"1001", "1002"}) {
        readings[serial] = poll(serial);
        store.set(serial, readings[serial]);
    }
    // The third round repeats the first, so a conversion or a dB reply that changed the stored
    // reading would show up there.
    for (const bool vibrationsDB : {false, true, false}) {
        Json reply = run({{"Request", "getSpectrumResults"}, {"Params", {{"vibrationsDB", vibrationsDB}}}});
        ASSERT_EQ(reply["Status"], "ok") << reply.dump();
        ASSERT_EQ(reply["Response"].size(), 2u);
        const Json& sound = reply["Response"].at(0);
        std::vector<std::string> keys;
        for (const auto& [key, value] : sound.items()) keys.push_back(key);
        // The comparison includes the order: the two fields that describe the spectrum stand
        // between the measurement mode and the bands.
        EXPECT_EQ(keys, (std::vector<std::string>{"serial", "type", "status", "measurement", "measurementMode",
                                                  "resultType", "resultLabel", "results"}));
        EXPECT_EQ(sound["resultType"], "1/3 Octave");
        const auto soundBands = bandsAsRead(*readings["1001"]);
        // With the counts equal, the lookup by name below checks the bands one by one. A name that
        // the reading lacks makes at() throw, which fails the test.
        ASSERT_EQ(sound["results"].size(), soundBands.size());
        for (const auto& band : sound["results"]) {
            EXPECT_EQ(band, (Json{{"name", band["name"]}, {"value", soundBands.at(band["name"])}, {"unit", "dB"}}));
        }
        const auto vibrationBands = bandsAsRead(*readings["1002"]);
        const Json& vibration = reply["Response"].at(1);
        EXPECT_EQ(vibration["serial"], "1002");
        ASSERT_EQ(vibration["results"].size(), vibrationBands.size());
        for (const auto& band : vibration["results"]) {
            // A three-axis band: X, Y and Z, each converted on its own.
            const Json& levels = vibrationBands.at(band["name"]);
            ASSERT_TRUE(levels.is_array() && levels.size() == 3) << band.dump();
            if (vibrationsDB) {
                // In dB the three levels must come back exactly as read, under one name and one
                // unit, so the rest of the loop body is skipped.
                EXPECT_EQ(band, (Json{{"name", band["name"]}, {"value", levels}, {"unit", "dB"}}));
                continue;
            }
            EXPECT_EQ(band["unit"], UnitConverter::acceleration);
            for (std::size_t axis = 0; axis < 3; ++axis) {
                // Each axis has its own expected value by 10^(L/20 - 6): levels of 60, 80 and 100
                // dB give 0.001, 0.01 and 0.1. The tolerance is relative, so small values are
                // checked as strictly as large ones.
                const double expected = std::pow(10.0, levels[axis].get<double>() / 20 - 6);
                EXPECT_NEAR(band["value"].at(axis).get<double>(), expected, expected * 0.05) << band.dump();
            }
        }
    }
    EXPECT_TRUE(noted("1001"));
    EXPECT_TRUE(noted("1002"));
}

TEST_F(GetSpectrumResults, AReadingWithoutASpectrumGetsItsOwnErrorEntry) {
    connect("742:1001,742:1002");
    // Only 1001 gets a polled reading, so the two entries of one reply show both outcomes side by
    // side.
    store.set("1001", poll("1001"));
    // 1002 holds only the placeholder its instrument left at registration.
    Json reply = run({{"Request", "getSpectrumResults"}});
    // The overall status stays "ok", since the error belongs to one entry only.
    EXPECT_EQ(reply["Status"], "ok");
    ASSERT_EQ(reply["Response"].size(), 2u);
    EXPECT_EQ(reply["Response"].at(0)["serial"], "1001");
    EXPECT_TRUE(reply["Response"].at(0).contains("results"));
    EXPECT_EQ(reply["Response"].at(1)["serial"], "1002");
    EXPECT_EQ(reply["Response"].at(1)["status"], "error");
    // Being asked counts as use of the instrument, although no spectrum could be given.
    EXPECT_TRUE(noted("1002"));

    // The same serial is accepted inside a list and refused as bare text. The refusal concerns the
    // whole request, so the response is empty and the status is "error".
    reply = run({{"Request", "getSpectrumResults"}, {"Params", {{"devices", {"1001"}}}}});
    EXPECT_EQ(reply["Status"], "ok");
    reply = run({{"Request", "getSpectrumResults"}, {"Params", {{"devices", "1001"}}}});
    EXPECT_EQ(reply, (Json{{"Request", "getSpectrumResults"},
                           {"Status", "error"},
                           {"Response", Json::array()},
                           {"StatusMessage", "The \"devices\" parameter must be a list of serials"}}));
}
