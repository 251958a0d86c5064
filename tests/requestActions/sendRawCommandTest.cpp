// "sendRawCommand" over simulated instruments, through the dispatcher.
#include "requestActions/instrumentActionsFixture.h"

#include <gtest/gtest.h>

using namespace quorral;
using namespace quorral::test;

namespace {

// Checks that a raw command reaches the selected instruments unchanged and that their replies come
// back per serial. Requests pass through `run`, and `wire` shows what an instrument received since
// it was last asked. Errors come at two levels: a bad "command" fails the whole request before
// anything is sent, while a link failure marks just the entry of its instrument and leaves the
// request "ok".
class SendRawCommand : public InstrumentActionsTest {};

constexpr const char* unhandled = "An unhandled error occurred during execution. Please try again!";

}  // namespace

TEST_F(SendRawCommand, PassesTheCommandUnchangedAndAnswersEachReplyInRegistryOrder) {
    connect("742:1001,342:1002");
    // The list names 1002 first and mixes a number with a text; the response still starts with
    // 1001.
    Json reply = run({{"Request", "sendRawCommand"}, {"Params", {{"command", "#1,N?;"}, {"devices", {1002, "1001"}}}}});
    EXPECT_EQ(
        reply,
        (Json{{"Request", "sendRawCommand"},
              {"Status", "ok"},
              {"Response",
               {{{"serial", "1001"}, {"response", "#1,N1001;"}}, {{"serial", "1002"}, {"response", "#1,N1002;"}}}}}));
    EXPECT_EQ(wire("1001"), std::vector<std::string>{"#1,N?;"});
    EXPECT_TRUE(noted("1001"));
    EXPECT_TRUE(noted("1002"));

    // Nothing is added or checked: the instrument's own refusal comes back as it is.
    reply = run({{"Request", "sendRawCommand"}, {"Params", {{"command", "#7,XX;"}, {"devices", {"1002"}}}}});
    EXPECT_EQ(reply["Response"], (Json{{{"serial", "1002"}, {"response", "#7,XX,?;"}}}));
    // Both commands are there because the wire of 1002 had not been read before.
    EXPECT_EQ(wire("1002"), (std::vector<std::string>{"#1,N?;", "#7,XX;"}));

    reply = run({{"Request", "sendRawCommand"}, {"Params", {{"command", "#1,N?;"}, {"devices", {"9999"}}}}});
    // Unknown serials are no error: the response is an empty list.
    EXPECT_EQ(reply, (Json{{"Request", "sendRawCommand"}, {"Status", "ok"}, {"Response", Json::array()}}));
}

// These values all count as no command. The last case also carries a "devices" value of the wrong
// type, and the reply still speaks of the command, which shows that the command is checked first.
TEST_F(SendRawCommand, WithoutACommandNothingIsSentAndThereIsNoResponse) {
    connect("742:1001");
    for (const Json& params : {Json::object(), Json{{"command", nullptr}}, Json{{"command", ""}}, Json{{"command", 0}},
                               Json{{"command", Json::array()}, {"devices", "malformed"}}}) {
        EXPECT_EQ(run({{"Request", "sendRawCommand"}, {"Params", params}}),
                  (Json{{"Request", "sendRawCommand"},
                        {"Status", "error"},
                        {"StatusMessage", "The \"command\" parameter is missing"}}))
            << params.dump();
    }
    EXPECT_EQ(wire("1001"), std::vector<std::string>{});
    // The instrument is not even noted, as the request ends before one is chosen.
    EXPECT_FALSE(noted("1001"));
}

TEST_F(SendRawCommand, ALinkFailureGivesThatInstrumentAnErrorEntryAndTheOthersTheirReplies) {
    connect("742:1001,742:1002,742:1003");
    endpoint("1002").faults().add({.kind = sim::SimFaultKind::Silence, .command = "#1,N?;", .times = -1});
    Json reply = run({{"Request", "sendRawCommand"}, {"Params", {{"command", "#1,N?;"}}}});
    EXPECT_EQ(reply["Status"], "ok");
    ASSERT_EQ(reply["Response"].size(), 3u);
    EXPECT_EQ(reply["Response"].at(0), (Json{{"serial", "1001"}, {"response", "#1,N1001;"}}));
    EXPECT_EQ(reply["Response"].at(1)["serial"], "1002");
    // Just the status is compared, so the wording of the link's error text is left open.
    EXPECT_EQ(reply["Response"].at(1)["status"], "error");
    EXPECT_EQ(reply["Response"].at(2), (Json{{"serial", "1003"}, {"response", "#1,N1003;"}}));

    // A reply of another group fails the link's check.
    endpoint("1001").faults().add({.kind = sim::SimFaultKind::WrongGroup, .command = "#1,W?;"});
    reply = run({{"Request", "sendRawCommand"}, {"Params", {{"command", "#1,W?;"}, {"devices", {"1001"}}}}});
    ASSERT_EQ(reply["Response"].size(), 1u);
    EXPECT_EQ(reply["Response"].at(0)["status"], "error");

    // A command that is not text is refused before any instrument is addressed.
    reply = run({{"Request", "sendRawCommand"}, {"Params", {{"command", 5}}}});
    // A bad command leaves out "Response" altogether, unlike the failed entries above. The number
    // 5 is a wrong type, whereas 0 counts as missing.
    EXPECT_FALSE(reply.contains("Response"));
    EXPECT_EQ(reply["StatusMessage"], "The \"command\" parameter must be a text");
}
