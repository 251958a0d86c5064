// Every parameter of every built action given a value of the wrong type:
// the command fails with a text that names the parameter, and nothing
// reaches the instruments.
#include "requestActions/instrumentActionsFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorral;

namespace {

using ParameterTypes = test::InstrumentActionsTest;

}  // namespace

// Sends each built action one wrongly typed parameter at a time and expects an error that names
// the parameter and the type it should have. A table pairs the action and its valid parameters
// with a list of wrong values, and two nested loops turn the pairs into requests: 13 rows of four
// values and 2 rows of three, 58 in all. The wires are read once at the end, so a command sent by
// any of these requests would show up there. The second test covers the neighbouring values that
// must still be accepted.
TEST_F(ParameterTypes, AValueOfTheWrongTypeIsAnErrorNamingTheParameter) {
    connect("742:1001,742:1002");
    // Null, "", 0, false and an empty list are absent on purpose: they count as no value and would
    // not give this error.
    const Json serialLists[] = {"1001", 1001, Json{{"1001", 1}}, true};
    // The number is 1001.5 because the whole number 1001 is a valid serial.
    const Json serials[] = {Json::array({"1001"}), Json{{"1001", 1}}, 1001.5, true};
    const Json texts[] = {Json::array({"#1,N?;"}), Json{{"c", 1}}, 12, true};
    // A text and a list are both right types here, which leaves fewer wrong values than in the
    // other lists.
    const Json nameLists[] = {5, 1.5, true};
    const std::string listText = "a list of serials";
    const std::string serialText = "a serial (a text or a whole number)";
    const struct {
        const char* action;
        Json valid;  // the other parameters, of the right types
        const char* parameter;
        const Json* wrong;
        // `wrong` is a bare pointer that has lost the array's length, so this count must follow
        // any change to the list.
        std::size_t wrongCount;
        std::string kind;
    } cases[] = {
        {"copySetup", {{"sourceDevice", "1001"}}, "targetDevices", serialLists, 4, listText},
        {"copySetup", {{"targetDevices", {"1002"}}}, "sourceDevice", serials, 4, serialText},
        {"getSetup", Json::object(), "device", serials, 4, serialText},
        {"setSetup", {{"file", "AAAA"}}, "device", serials, 4, serialText},
        {"setSetup", {{"device", "1001"}}, "file", texts, 4, "a text"},
        {"sendRawCommand", {{"command", "#1,N?;"}}, "devices", serialLists, 4, listText},
        {"sendRawCommand", Json::object(), "command", texts, 4, "a text"},
        {"startMeasurement", Json::object(), "devices", serialLists, 4, listText},
        {"stopMeasurement", Json::object(), "devices", serialLists, 4, listText},
        {"getStatus", Json::object(), "devices", serialLists, 4, listText},
        {"getResults", Json::object(), "devices", serialLists, 4, listText},
        {"getResults", Json::object(), "results", nameLists, 3, "a name or a list of names"},
        {"getSpectrumResults", Json::object(), "devices", serialLists, 4, listText},
        {"getResultsHistory", Json::object(), "results", nameLists, 3, "a name or a list of names"},
        {"getSpectrumHistory", Json::object(), "devices", serialLists, 4, listText},
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < c.wrongCount; ++i) {
            // Starts from a fresh copy, so the wrong value of one pass does not stay for the next.
            Json params = c.valid;
            params[c.parameter] = c.wrong[i];
            const Json reply = run({{"Request", c.action}, {"Params", params}});
            EXPECT_EQ(reply["Status"], "error") << c.action << " " << c.parameter << " " << c.wrong[i];
            // The default "" turns a reply without a message into a failed comparison instead of
            // an exception.
            EXPECT_EQ(reply.value("StatusMessage", ""),
                      "The \"" + std::string(c.parameter) + "\" parameter must be " + c.kind)
                << c.action << " " << c.parameter << " " << c.wrong[i];
        }
    }
    for (const auto& serial : {"1001", "1002"}) EXPECT_EQ(wire(serial), std::vector<std::string>{}) << serial;
}

TEST_F(ParameterTypes, ValuesThatCountAsNoneAndRightTypesStillWork) {
    connect("742:1001");
    for (const Json& none : {Json(), Json(""), Json(0), Json(false), Json::array()}) {
        EXPECT_EQ(run({{"Request", "getStatus"}, {"Params", {{"devices", none}}}})["Status"], "ok") << none;
    }
    EXPECT_EQ(run({{"Request", "getStatus"}, {"Params", {{"devices", {1001}}}}})["Status"], "ok");
    EXPECT_EQ(run({{"Request", "getResultsHistory"}, {"Params", {{"results", "LAeq"}}}})["Status"], "ok");
}
