// "getStatus" over simulated instruments, through the dispatcher.
#include "requestActions/instrumentActionsFixture.h"

#include <gtest/gtest.h>

using namespace quorral;
using namespace quorral::test;

namespace {

class GetStatus : public InstrumentActionsTest {};

std::vector<std::string> keysOf(const Json& record) {
    // Returned as a list rather than a set so that the tests can check the order of the fields.
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    return keys;
}

std::vector<std::string> serialsOf(const Json& records) {
    // Needs a text "serial" in each record, error entries included, and keeps both duplicates and
    // order so that either would show in a comparison.
    std::vector<std::string> serials;
    for (const auto& record : records) serials.push_back(record["serial"]);
    return serials;
}

}  // namespace

TEST_F(GetStatus, ARecordPerSelectedInstrumentReadFromTheInstrumentInRegistryOrder) {
    // The second instrument has a leading zero in its serial and leaves out the optional settings,
    // so it shows the matching of numbers and the state of an instrument that is not measuring.
    connect(R"({"instruments": [
        {"type": "742", "serial": "1001", "name": "NORTH", "battery": 64, "memory": 1000000,
         "integrationPeriod": "15m", "measuring": true},
        {"type": "342", "serial": "01002"}]})");
    // The number 1002 finds "01002", the repeated "1001" gives a single record and the unknown
    // "9999" gives none. The request names 1002 first, yet 1001 leads the reply, because the
    // registry sets the order.
    Json reply = run({{"Request", "getStatus"}, {"Params", {{"devices", {1002, "1001", "1001", "9999"}}}}});
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    ASSERT_EQ(serialsOf(reply["Response"]), (std::vector<std::string>{"1001", "01002"}));
    // Refers into the reply, so it must not be used after the reply is assigned again further
    // down.
    const Json& first = reply["Response"].at(0);
    EXPECT_EQ(keysOf(first), (std::vector<std::string>{"serial", "type", "deviceName", "firmware", "battery",
                                                       "memorySize", "memoryFree", "measurementStatus",
                                                       "measurementType", "intPeriod", "pellora", "status"}));
    EXPECT_EQ(first["type"], "KV 742A");
    EXPECT_EQ(first["deviceName"], "NORTH");
    EXPECT_EQ(first["battery"], 64);
    EXPECT_EQ(first["memorySize"], 488.3);  // 1000000 / 2 / 1024, one decimal
    EXPECT_EQ(first["measurementStatus"], "start");
    // The period set as "15m" is reported in seconds: 15 * 60 = 900.
    EXPECT_EQ(first["intPeriod"], 900);
    EXPECT_EQ(first["status"], "ok");
    EXPECT_EQ(reply["Response"].at(1)["measurementStatus"], "stopped");
    EXPECT_TRUE(noted("1001"));
    EXPECT_TRUE(noted("01002"));

    // Null, false and an empty list all mean that no choice was made, so all instruments answer.
    for (const Json& devices : {Json(), Json(false), Json::array()}) {
        reply = run({{"Request", "getStatus"}, {"Params", {{"devices", devices}}}});
        EXPECT_EQ(serialsOf(reply["Response"]), (std::vector<std::string>{"1001", "01002"})) << devices.dump();
    }
    // A list that has entries but matches no serial selects nothing, unlike the empty list above.
    // That is no error either: the status is "ok" and the response is empty.
    for (const Json& devices : {Json{{"9999"}}, Json{{1001.0, {"1001"}, nullptr}}}) {
        reply = run({{"Request", "getStatus"}, {"Params", {{"devices", devices}}}});
        EXPECT_EQ(reply, (Json{{"Request", "getStatus"}, {"Status", "ok"}, {"Response", Json::array()}}))
            << devices.dump();
    }
}

TEST_F(GetStatus, AFailingInstrumentGetsItsOwnErrorEntryAndTheOthersTheirRecords) {
    connect("742:1001,742:1002,742:1003");
    // Unplugged after connecting, so the instrument is still in the registry and fails only when
    // its status is read.
    endpoint("1002").unplug();
    Json reply = run({{"Request", "getStatus"}});
    EXPECT_EQ(reply["Status"], "ok");
    EXPECT_EQ(serialsOf(reply["Response"]), (std::vector<std::string>{"1001", "1002", "1003"}));
    // The error entry keeps its place between the others and has just these three fields, with the
    // text of the failure as its message.
    EXPECT_EQ(reply["Response"].at(1),
              (Json{{"serial", "1002"}, {"status", "error"}, {"message", "the device went away"}}));
    EXPECT_EQ(reply["Response"].at(2)["status"], "ok");
    // Plugged in again so that the requests below are about their parameters alone.
    endpoint("1002").replug();

    // A "devices" value that is not a list, and "Params" that is not an object.
    reply = run({{"Request", "getStatus"}, {"Params", {{"devices", "1001"}}}});
    EXPECT_EQ(reply, (Json{{"Request", "getStatus"},
                           {"Status", "error"},
                           {"Response", Json::array()},
                           {"StatusMessage", "The \"devices\" parameter must be a list of serials"}}));
    // A proper list works right after the refused request, so the error leaves nothing behind in
    // the dispatcher.
    reply = run({{"Request", "getStatus"}, {"Params", {{"devices", {"1003"}}}}});
    EXPECT_EQ(serialsOf(reply["Response"]), std::vector<std::string>{"1003"});
    reply = run({{"Request", "getStatus"}, {"Params", "1003"}});
    EXPECT_EQ(reply["StatusMessage"], "The \"Params\" must be an object");
    // Unlike a wrong "devices" value, a wrong "Params" does not empty the response: the message is
    // set and all instruments are still listed.
    EXPECT_EQ(serialsOf(reply["Response"]), (std::vector<std::string>{"1001", "1002", "1003"}));
}
