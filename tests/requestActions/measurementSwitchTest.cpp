// "startMeasurement" and "stopMeasurement" over simulated and scripted
// instruments, through the dispatcher.
#include "requestActions/instrumentActionsFixture.h"
#include "requestActions/measurementSwitch.h"

#include <gtest/gtest.h>

using namespace quorral;
using namespace quorral::test;

namespace {

// Checks which instruments receive the start or stop command, what goes over the wire and how
// failures are answered. Requests go through `run`, and `wire` then hands over the commands a
// serial has received since it was last asked, so the order of these calls matters. The
// instruments are simulated, apart from one scripted link whose write throws. A failure at one
// instrument leaves the others switched, while a "devices" value of the wrong type ends the
// request before anything is written.
class MeasurementSwitch : public InstrumentActionsTest {};

}  // namespace

// A missing, null or empty list selects both instruments. A text has to equal the serial, so
// "1002" misses "01002" while the number 1002 finds it; the fraction type 1001.0 and the nested
// list find nothing.
TEST_F(MeasurementSwitch, WritesTheCommandTwiceToEachSelectedInstrumentInRegistryOrder) {
    connect("742:1001,342:01002");
    const struct {
        Json params;  // null: no "Params"
        bool first, second;
    } cases[] = {
        {nullptr, true, true},
        {Json::object(), true, true},
        {{{"devices", nullptr}}, true, true},
        {{{"devices", Json::array()}}, true, true},
        {{{"devices", {"01002", "1001"}}}, true, true},
        {{{"devices", {1002, 1002}}}, false, true},  // a number matches the serial read as one; once
        {{{"devices", {"1002", 1001.0, {"1001"}}}}, false, false},
        {{{"devices", {"9999"}}}, false, false},
    };
    for (const auto& [command, on] : {std::pair{"startMeasurement", "#1,S1;"}, {"stopMeasurement", "#1,S0;"}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command) + " " + c.params.dump());
            Json request{{"Request", command}};
            if (!c.params.is_null()) request["Params"] = c.params;
            // A list that matches no instrument is still answered "ok", so the wire alone shows
            // that nothing was switched.
            EXPECT_EQ(run(request), (Json{{"Request", command}, {"Status", "ok"}}));
            const std::vector<std::string> twice{on, on};
            EXPECT_EQ(wire("1001"), c.first ? twice : std::vector<std::string>{});
            EXPECT_EQ(wire("01002"), c.second ? twice : std::vector<std::string>{});
        }
    }
    EXPECT_TRUE(noted("1001"));
    EXPECT_TRUE(noted("01002"));
}

TEST_F(MeasurementSwitch, TheSimulatorFollowsStartAndStop) {
    connect("742:1001");
    const auto measuring = [&] {
        return simulated("1001").instrument->withState([](sim::SimState& state) { return state.measuring; });
    };
    ASSERT_FALSE(measuring());
    run({{"Request", "startMeasurement"}});
    EXPECT_TRUE(measuring());
    run({{"Request", "stopMeasurement"}, {"Params", {{"devices", {1001}}}}});
    EXPECT_FALSE(measuring());
}

TEST_F(MeasurementSwitch, AFailedWriteIsAnErrorOfItsInstrumentAndTheOthersAreStillSwitched) {
    auto failing = std::make_shared<ScriptedLink>();
    connectScripted("2001", "742", failing);
    connect("742:1001");
    // The text of this exception has to reach the log but not the reply, which names just the
    // serial.
    failing->failWrite("#1,S1;", std::make_exception_ptr(std::runtime_error("LIBUSB_ERROR_PIPE")));

    Json reply = run({{"Request", "startMeasurement"}});
    EXPECT_EQ(reply, (Json{{"Request", "startMeasurement"},
                           {"Status", "error"},
                           {"StatusMessage", measurementSwitchFailedText(true, "2001")}}));
    // The comparison above takes its text from the helper and would pass with any wording; this
    // one pins the wording itself.
    EXPECT_EQ(reply["StatusMessage"], "Starting the measurement failed on device 2001");
    EXPECT_EQ(wire("1001"), (std::vector<std::string>{"#1,S1;", "#1,S1;"}));
    EXPECT_TRUE(log.contains("ERROR - Exception in method 'set_measurement_active': LIBUSB_ERROR_PIPE"));
}

TEST_F(MeasurementSwitch, AGoneInstrumentIsReportedAloneAndAnUnsearchableListEndsTheRun) {
    connect("742:1001,742:1002,742:1003");
    // The middle one of three goes, so the commands found at 1003 show that the run went on.
    endpoint("1002").unplug();
    Json reply = run({{"Request", "stopMeasurement"}});
    EXPECT_EQ(reply["StatusMessage"], "Stopping the measurement failed on device 1002");
    EXPECT_EQ(wire("1001"), (std::vector<std::string>{"#1,S0;", "#1,S0;"}));
    EXPECT_EQ(wire("1003"), (std::vector<std::string>{"#1,S0;", "#1,S0;"}));
    // An instrument is noted even when its switch failed.
    EXPECT_TRUE(noted("1002"));
    EXPECT_TRUE(noted("1003"));

    for (const Json& devices : {Json("1001"), Json(true), Json{{"1001", 1}}}) {
        reply = run({{"Request", "startMeasurement"}, {"Params", {{"devices", devices}}}});
        EXPECT_EQ(reply, (Json{{"Request", "startMeasurement"},
                               {"Status", "error"},
                               {"StatusMessage", "The \"devices\" parameter must be a list of serials"}}))
            << devices.dump();
        // The stop commands were already taken out by the `wire` call above, so anything found
        // here would come from the refused request.
        EXPECT_EQ(wire("1001"), std::vector<std::string>{});
    }
}
