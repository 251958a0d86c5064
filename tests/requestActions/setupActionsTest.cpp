// "getSetup", "setSetup" and "copySetup" over simulated instruments,
// through the dispatcher.
#include "requestActions/instrumentActionsFixture.h"
#include "setupFile.h"
#include "common/base64.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quorral;
using namespace quorral::test;

namespace {

// Tests reading a setup from an instrument, writing one to it and copying one between instruments.
// The bytes held by the simulator serve as the reference: `activeSetupFile` reads them directly,
// `setupOf` fetches them by request, and the two must agree. `wire` empties an instrument's record
// of commands when it is read, so several tests call it just to start from nothing. Log lines stay
// and are counted over the whole test. Failure cases check the reply and also that no write or
// load command went out.
constexpr const char* unhandled = "An unhandled error occurred during execution. Please try again!";
constexpr const char* notCompatible = "The setup file is not compatible with the device";

// Four instruments serve every test: three of one model and 1003 of another, for the compatibility
// check. The serial 01004 has a leading zero, which separates matching by text from matching by
// number.
class SetupActions : public InstrumentActionsTest {
protected:
    void SetUp() override { connect("742:1001,742:1002,342:1003,742:01004"); }

    // The setup the simulated instrument holds as active, as a setup file.
    std::string activeSetupFile(const std::string& serial) const {
        // Reads the simulator's state without sending a command, so it leaves the wire as it was.
        // The header is put in front because the instrument holds the setup without it.
        return std::string(setupFileHeader()) +
               simulated(serial).instrument->withState([](sim::SimState& state) { return state.setups.active(); });
    }

    // Goes through the real action, so each call adds two commands to the wire and one "handling
    // get Setup" line to the log. It throws on an error reply, so that a failed read cannot pass
    // for an empty setup.
    std::string setupOf(const Json& device) {
        Json reply = run({{"Request", "getSetup"}, {"Params", {{"device", device}}}});
        if (reply["Status"] != "ok") throw std::runtime_error(reply.dump());
        const auto bytes = base64Decode(reply["Response"]["setupfile"].get<std::string>());
        return std::string(bytes.begin(), bytes.end());
    }

    // Compares just the start of a command, since a write command goes on with data that the tests
    // do not spell out.
    static bool sent(const std::vector<std::string>& commands, const std::string& start) {
        return std::any_of(commands.begin(), commands.end(), [&](const auto& one) { return one.starts_with(start); });
    }

    // Counts lines equal to `line` as a whole. A line that merely starts with it does not count,
    // which the tests use to tell a bare error line from one with details.
    std::size_t logged(const std::string& line) const {
        const auto lines = log.lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
};

// Builds the complete reply, so comparing with it also proves that there is no "Response" key.
Json errorReply(const char* request, const std::string& message) {
    return Json{{"Request", request}, {"Status", "error"}, {"StatusMessage", message}};
}

}  // namespace

TEST_F(SetupActions, GetSetupAnswersTheActiveSetupAsABase64SetupFile) {
    Json reply = run({{"Request", "getSetup"}, {"Params", {{"device", "1001"}}}});
    const std::string file = activeSetupFile("1001");
    EXPECT_EQ(reply,
              (Json{{"Request", "getSetup"}, {"Status", "ok"}, {"Response", {{"setupfile", base64Encode(file)}}}}));
    // The header is 32 bytes: 11 given ones and 21 zeros. The length 11 is passed because the text
    // contains zeros, and the literal is split so that the "1" is not read as part of the escape
    // before it.
    EXPECT_EQ(file.substr(0, 32), std::string("Ludvue\x1a\0 \0"
                                              "1",
                                              11) +
                                      std::string(21, '\0'));
    EXPECT_EQ(wire("1001"), (std::vector<std::string>{"#4,4,?;", "#4,4;"}));
    EXPECT_TRUE(noted("1001"));
    EXPECT_EQ(setupOf(1004), activeSetupFile("01004"));  // a number matches the serial read as one
    // One line comes from the first request and one from `setupOf`.
    EXPECT_EQ(logged("WARNING - handling get Setup"), 2u);

    for (const Json& params : {Json::object(), Json{{"device", nullptr}}, Json{{"device", ""}}, Json{{"device", 0}},
                               Json{{"device", false}}}) {
        EXPECT_EQ(run({{"Request", "getSetup"}, {"Params", params}}),
                  errorReply("getSetup", "The \"device\" parameter is missing"))
            << params.dump();
    }
    // "1004" is not found because a text must equal the serial 01004 exactly, although the number
    // 1004 found it above.
    for (const Json& device : {Json("9999"), Json("1004")}) {
        EXPECT_EQ(run({{"Request", "getSetup"}, {"Params", {{"device", device}}}}),
                  errorReply("getSetup", "Device not found"))
            << device.dump();
    }
    for (const Json& device : {Json(1001.5), Json{"1001"}}) {
        EXPECT_EQ(run({{"Request", "getSetup"}, {"Params", {{"device", device}}}}), errorReply("getSetup", "The \"device\" parameter must be a serial (a text or a whole number)"))
            << device.dump();
    }
    // Both messages stand in one text without a separator: parameters that are no object are
    // reported, and the device then counts as missing.
    EXPECT_EQ(run({{"Request", "getSetup"}, {"Params", "1001"}})["StatusMessage"],
              "The \"Params\" must be an objectThe \"device\" parameter is missing");
    // The commands of the successful read were taken out above, so the refused requests sent none
    // to 1001.
    EXPECT_EQ(wire("1001"), std::vector<std::string>{});
}

// The two failures differ in the log alone: a silent instrument gives a line with the serial, an
// unplugged one a line that ends after "error ". The caller gets the same general text for both.
TEST_F(SetupActions, AFailedSetupReadIsTheGenericErrorAndLogged) {
    endpoint("1001").faults().add({.kind = sim::SimFaultKind::Silence, .command = "#4,4;"});
    EXPECT_EQ(run({{"Request", "getSetup"}, {"Params", {{"device", "1001"}}}}), errorReply("getSetup", unhandled));
    EXPECT_EQ(logged("ERROR - Get setup error the setup could not be read from device 1001"), 1u);
    endpoint("1001").unplug();
    EXPECT_EQ(run({{"Request", "getSetup"}, {"Params", {{"device", "1001"}}}}), errorReply("getSetup", unhandled));
    EXPECT_EQ(logged("ERROR - Get setup error "), 1u);
}

TEST_F(SetupActions, SetSetupWritesTheFileAndHasTheInstrumentLoadIt) {
    const std::string file = setupOf("1001");
    // If the two setups were equal from the start, the comparison after the write would prove
    // nothing.
    ASSERT_NE(file, activeSetupFile("1002"));
    // Drops what was recorded so far, so that the stop commands checked below are the first in the
    // list.
    wire("1002");
    // Line breaks and other characters outside the alphabet are skipped.
    std::string text = base64Encode(file);
    text.insert(40, "\r\n");
    // The text "false" counts as true because it is not empty; the erase command checked below
    // proves it.
    Json reply = run({{"Request", "setSetup"}, {"Params", {{"device", 1002}, {"file", text}, {"overwrite", "false"}}}});
    EXPECT_EQ(reply, (Json{{"Request", "setSetup"}, {"Status", "ok"}}));
    EXPECT_EQ(activeSetupFile("1002"), file);
    EXPECT_EQ(setupOf("1002"), file);
    const auto commands = wire("1002");
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(std::vector(commands.begin(), commands.begin() + 2), (std::vector<std::string>{"#1,S0;", "#1,S0;"}));
    EXPECT_TRUE(sent(commands, "#D,e,SETTINGS.KVT;"));  // overwrite: the stored setup goes first
    EXPECT_TRUE(sent(commands, "#D,w,SETTINGS.KVT,"));
    // The read by `setupOf` added the last two commands, which puts the load command third from
    // the end.
    EXPECT_EQ(commands[commands.size() - 3], "#7,LS,SETTINGS;");  // then the setup read of setupOf
    EXPECT_FALSE(sent(commands, "#1,S1;"));                       // the measurement stays stopped
    EXPECT_TRUE(noted("1002"));
    EXPECT_EQ(logged("WARNING - handling set Setup"), 1u);

    // Without overwrite the instrument refuses a name it holds: the write failed, nothing is loaded.
    reply = run({{"Request", "setSetup"}, {"Params", {{"device", "1002"}, {"file", base64Encode(file)}}}});
    EXPECT_EQ(reply, errorReply("setSetup", "Writing the setup failed on device 1002"));
    EXPECT_FALSE(sent(wire("1002"), "#7,LS,"));
}

TEST_F(SetupActions, SetSetupChecksItsParametersInOrderAndRefusesWhatDoesNotFit) {
    // The file comes from 1001, so it fits 1002 but not 1003, which is another model.
    const std::string file = setupOf("1001");
    std::string evil = file;
    // Eight characters replace eight, so the file keeps its length and what follows keeps its
    // place.
    evil.replace(34, 8, std::string("EV;#1,S1"));  // a name that would add a command
    // The rows also fix the order of the checks: a file must be present, be a text and decode
    // before the device is looked at. Thus "QQ" without a device gives the general error and not
    // the one about a missing device.
    const struct {
        Json params;
        std::string message;
    } cases[] = {
        {{{"device", "1002"}}, "The \"file\" parameter is missing"},
        {{{"device", "1002"}, {"file", ""}}, "The \"file\" parameter is missing"},
        {{{"file", "QUJD"}}, "The \"device\" parameter is missing"},
        {{{"file", "QUJD"}, {"device", 0}}, "The \"device\" parameter is missing"},
        {{{"file", "QQ"}}, unhandled},  // decoded before the device is looked at
        {{{"file", 5}, {"device", "1002"}}, "The \"file\" parameter must be a text"},
        {{{"file", base64Encode(file)}, {"device", "9999"}}, "Device not found"},
        {{{"file", base64Encode(file)}, {"device", {"1002"}}}, "The \"device\" parameter must be a serial (a text or a whole number)"},
        {{{"file", base64Encode(file)}, {"device", "1003"}}, notCompatible},
        {{{"file", "QUJD"}, {"device", "1002"}}, unhandled},  // too short to carry a type
        {{{"file", base64Encode(evil)}, {"device", "1002"}, {"overwrite", true}},
         "Writing the setup failed on device 1002"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run({{"Request", "setSetup"}, {"Params", c.params}}), errorReply("setSetup", c.message))
            << c.params.dump();
    }
    EXPECT_EQ(wire("1003"), std::vector<std::string>{});
    const auto commands = wire("1002");
    // Covers all rows sent to 1002, including the altered name, which fails as a write although no
    // write command went out.
    EXPECT_FALSE(sent(commands, "#D,w,")) << testing::PrintToString(commands);
    EXPECT_FALSE(sent(commands, "#7,LS,"));

    // The instrument refuses to load it.
    endpoint("1002").faults().add({.kind = sim::SimFaultKind::Replace, .command = "#7,LS,", .text = "#7,LS,?;"});
    // The message about loading, not writing, shows that the write itself went through. Overwrite
    // is set because the instrument would otherwise refuse a name it already holds.
    EXPECT_EQ(run({{"Request", "setSetup"},
                   {"Params", {{"device", "1002"}, {"file", base64Encode(file)}, {"overwrite", 1}}}}),
              errorReply("setSetup", "Loading the setup failed on device 1002"));
}

TEST_F(SetupActions, CopySetupWritesTheSourceSetupIntoEachConnectedTarget) {
    const std::string file = activeSetupFile("1001");
    Json reply = run(
        {{"Request", "copySetup"},
         {"Params",
          {{"sourceDevice", 1001}, {"targetDevices", {"9999", "1003", 1004, "1002", "1002"}}, {"overwrite", true}}}});
    // One bad target does not stop the others. The messages are joined without a separator, and
    // the one for 1003 comes first although the request lists 9999 ahead of it.
    EXPECT_EQ(reply, errorReply("copySetup", std::string(notCompatible) + "Device not found"));
    EXPECT_EQ(activeSetupFile("1002"), file);
    EXPECT_EQ(activeSetupFile("01004"), file);
    // The source is read once, however many targets there are.
    EXPECT_EQ(wire("1001"), (std::vector<std::string>{"#4,4,?;", "#4,4;"}));
    EXPECT_EQ(wire("1003"), std::vector<std::string>{});
    EXPECT_TRUE(noted("1001") && noted("1002") && noted("01004"));
    EXPECT_FALSE(noted("1003"));  // noted only once its check has passed
    EXPECT_EQ(logged("WARNING - handling copy Setup"), 1u);

    // The source may be a target.
    wire("1002");
    // Emptied so that the check at the end shows this second copy did not touch 01004.
    wire("01004");
    EXPECT_EQ(run({{"Request", "copySetup"},
                   {"Params", {{"sourceDevice", "1002"}, {"targetDevices", {"1002"}}, {"overwrite", 1}}}}),
              (Json{{"Request", "copySetup"}, {"Status", "ok"}}));
    const auto commands = wire("1002");
    // The source is read before the measurement is stopped for writing, which matters when both
    // are the same instrument.
    EXPECT_EQ(std::vector(commands.begin(), commands.begin() + 4),
              (std::vector<std::string>{"#4,4,?;", "#4,4;", "#1,S0;", "#1,S0;"}));
    EXPECT_EQ(commands.back(), "#7,LS,SETTINGS;");
    EXPECT_EQ(wire("01004"), std::vector<std::string>{});
}

// The targets are checked before the source, so an empty request names "targetDevices". A missing
// source is reported as "device", the name used by the reading action, not as "sourceDevice".
TEST_F(SetupActions, CopySetupChecksItsParametersInOrderAndReportsAFailedReadOrWrite) {
    const struct {
        Json params;
        std::string message;  // empty: "ok"
    } cases[] = {
        {Json::object(), "The \"targetDevices\" parameter is missing"},
        {{{"sourceDevice", "1001"}, {"targetDevices", Json::array()}}, "The \"targetDevices\" parameter is missing"},
        {{{"targetDevices", {"1002"}}}, "The \"device\" parameter is missing"},
        {{{"targetDevices", {"1002"}}, {"sourceDevice", 0}}, "The \"device\" parameter is missing"},
        {{{"targetDevices", {"1002"}}, {"sourceDevice", "9999"}}, "Getting source setup failed"},
        {{{"targetDevices", "1002"}, {"sourceDevice", "1001"}},
         "The \"targetDevices\" parameter must be a list of serials"},  // not a list: an error, nothing is written
    };
    for (const auto& c : cases) {
        const Json expected =
            c.message.empty() ? Json{{"Request", "copySetup"}, {"Status", "ok"}} : errorReply("copySetup", c.message);
        EXPECT_EQ(run({{"Request", "copySetup"}, {"Params", c.params}}), expected) << c.params.dump();
    }
    // Of these rows, just the unknown source 9999 gets far enough to log this line.
    EXPECT_EQ(logged("ERROR - Getting source setup failed"), 1u);
    EXPECT_EQ(wire("1002"), std::vector<std::string>{});

    // A source that cannot be read.
    endpoint("1001").faults().add({.kind = sim::SimFaultKind::Silence, .command = "#4,4;"});
    const Json copy{{"Request", "copySetup"},
                    {"Params", {{"sourceDevice", "1001"}, {"targetDevices", {"1002", "01004"}}, {"overwrite", true}}}};
    EXPECT_EQ(run(copy), errorReply("copySetup", "Getting source setup failed"));
    // The reply is the same as for an unknown source; the log line tells the two apart.
    EXPECT_EQ(logged("ERROR - copy setup error Invalid bytes provided for setupFile"), 1u);
    EXPECT_EQ(wire("1002"), std::vector<std::string>{});

    // A target that goes while it is written ends the run there.
    endpoint("1002").faults().add({.kind = sim::SimFaultKind::Unplug, .command = "#1,S0;"});
    // The same request now gets past the read, as the silence of 1001 has ended. Then 1002 goes at
    // the first stop command, and 01004 is not tried.
    EXPECT_EQ(run(copy), errorReply("copySetup", "Writing the setup failed on device 1002"));
    // Matches the bare line alone; the earlier one with "Invalid bytes" is longer and not counted.
    EXPECT_EQ(logged("ERROR - copy setup error "), 1u);
    EXPECT_EQ(wire("01004"), std::vector<std::string>{});

    // A target that refuses the write: the other targets are still written.
    endpoint("1002").replug();
    const Json keep{{"Request", "copySetup"},
                    {"Params", {{"sourceDevice", "1001"}, {"targetDevices", {"1002", "01004"}}}}};
    // Without overwrite both targets refuse the name they already hold. The second message proves
    // that a refusal, unlike a lost instrument, lets the run go on.
    EXPECT_EQ(run(keep), errorReply("copySetup",
                                    "Writing the setup failed on device 1002Writing the setup failed on device 01004"));
}
