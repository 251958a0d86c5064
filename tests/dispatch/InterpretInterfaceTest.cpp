/*
 * Sends commands through InterpretInterface and checks the reply together with what was logged.
 * The Dispatcher fixture puts scripted actions into the action table, wraps each command in a
 * Request and returns the finished reply. A command is first looked up by its "Request" value,
 * then admitted or refused, then run; exceptions from the action turn into error texts. Secrets
 * are masked in the echo and in the log, but the action's own response reaches the caller
 * unchanged.
 */
#include "dispatch/InterpretInterface.h"

#include "CallbackManager.h"
#include "Device/Disconnected.h"
#include "dispatch/Request.h"
#include "dispatch/TokenManager.h"
#include "common/mapNotation.h"
#include "common/jsonText.h"
#include "common/requestException.h"
#include "testSupport.h"
#include "uiTestSupport.h"

#include <gtest/gtest.h>

using namespace quorral;
using quorral::test::CapturedLog;
using quorral::test::EchoSetting;
using quorral::test::ScriptedAction;

namespace {

constexpr auto accessPoint = EtokenRequireLevel::requireOnAccessPoint;
constexpr auto never = EtokenRequireLevel::NeverRequire;

// The order of the members matters: log comes first so that it captures from the start, and events
// must exist before the dispatcher that is built on it and must outlive it. The echo setting is
// switched on because the tests compare the "Echo" member.
struct Dispatcher {
    CapturedLog log;
    EchoSetting echo{true};
    EventManager events;
    InterpretInterface dispatcher{events};

    void add(const std::string& name, EtokenRequireLevel level, ScriptedAction::Body body, bool wsOnly = false) {
        dispatcher.Actions.append(std::make_shared<ScriptedAction>(name, level, std::move(body), wsOnly));
    }

    // The request lives only for this call, so a test sees just the reply. An ip of nullopt means
    // that no address is known, which differs from an empty text.
    Json run(const Json& command, std::optional<std::string> ip = "127.0.0.1", bool websocket = false) {
        Request request(command, std::move(ip), websocket);
        return dispatcher.interpret_Request(request).get_response();
    }
};

}  // namespace

TEST(InterpretInterface, UnknownCommandsAreAnsweredWithoutLookingAtTheToken) {
    Dispatcher d;
    // The logged column is the log's rendering, not JSON: null appears as None and texts stand in
    // single quotes.
    const struct {
        const char* request;
        const char* logged;
    } cases[] = {
        {R"("noSuchCommand")", "noSuchCommand"},
        {"5", "5"},
        {"null", "None"},
        {R"(["login"])", "['login']"},
        {R"("getWifi")", "getWifi"},  // registered only in builds without alwaysToken
    };
    for (const auto& c : cases) {
        // No token is sent. The answer "Unknown command" instead of a token refusal shows that the
        // lookup comes before admission.
        Json command = Json{{"Request", Json::parse(c.request)}};
        const Json reply = d.run(command);
        // The whole reply is compared, so an additional member would fail as well. The echo
        // repeats the command even when "Request" is not a text.
        EXPECT_EQ(reply, (Json{{"Request", Json::parse(c.request)},
                               {"Status", "error"},
                               {"StatusMessage", "Unknown command"},
                               {"Echo", command}}))
            << c.request;
        EXPECT_TRUE(d.log.contains(std::string("ERROR - Unknown command: ") + c.logged)) << c.request;
    }
}

TEST(InterpretInterface, AdmissionDecidesWhetherTheActionRuns) {
    Dispatcher d;
    // Counts the runs of both actions, to show that a refused command never reaches its body.
    int runs = 0;
    d.add("tests.guarded", accessPoint, [&](Request&, const ActionArgs&) { ++runs; });
    d.add("tests.wsOnly", never, [&](Request&, const ActionArgs&) { ++runs; }, true);

    auto reply = d.run({{"Request", "tests.guarded"}}, "192.168.5.40");
    EXPECT_EQ(reply["StatusMessage"], "Invalid or missing token");
    EXPECT_TRUE(d.log.contains("INFO - tests.guarded can't execute"));
    // A missing address earns no exemption: it is refused like an address that needs a token.
    reply = d.run({{"Request", "tests.guarded"}}, std::nullopt);
    EXPECT_EQ(reply["StatusMessage"], "Invalid or missing token");
    EXPECT_EQ(runs, 0);

    // A real token from the shared manager, used from an address outside the access-point subnet,
    // so the token alone must open the way.
    const auto token = TokenManager::instance().generate_token();
    reply = d.run({{"Request", "tests.guarded"}, {"token", token}}, "10.0.0.7");
    EXPECT_EQ(reply["Status"], "ok");
    EXPECT_EQ(reply["Echo"]["token"], "*****");
    reply = d.run({{"Request", "tests.guarded"}}, std::nullopt, true);
    EXPECT_EQ(reply["Status"], "ok");
    // The two runs are the one with the token and the one over WebSocket, which had neither token
    // nor address.
    EXPECT_EQ(runs, 2);

    // The token is still active but does not help here; the count reaches 3 only through the
    // WebSocket call that follows.
    reply = d.run({{"Request", "tests.wsOnly"}, {"token", token}});
    EXPECT_EQ(reply["StatusMessage"], "Request is websocket only");
    reply = d.run({{"Request", "tests.wsOnly"}}, "", true);
    EXPECT_EQ(reply["Status"], "ok");
    EXPECT_EQ(runs, 3);
    // The manager is shared by the whole process, so a token left active would outlast this test.
    TokenManager::instance().removeIfActive(token);
}

TEST(InterpretInterface, FailuresOfTheActionBecomeErrorTexts) {
    Dispatcher d;
    // The text of a requestException is passed to the caller word for word, while other exceptions
    // are answered with one general text.
    d.add("tests.requestException", never, [](Request&, const ActionArgs&) { throw requestException("No disk space left."); });
    // Fails halfway on purpose: the response and the error text set before the throw both stay in
    // the reply.
    d.add("tests.partialFailure", never, [](Request& request, const ActionArgs&) {
        request.setResponseMember("Response", Json::array({1}));
        request.addError("The \"device\" parameter is missing");
        throw std::runtime_error("index out of range");
    });
    d.add("tests.disconnected", never, [](Request&, const ActionArgs&) { throw Disconnected(); });

    auto reply = d.run({{"Request", "tests.requestException"}});
    EXPECT_EQ(reply["StatusMessage"], "No disk space left.");
    // The logged reply holds the status alone, with neither the message nor the echo.
    EXPECT_TRUE(d.log.contains("ERROR - Error handling command No disk space left. request "
                               "{'Request': 'tests.requestException'} -> "
                               "{'Request': 'tests.requestException', 'Status': 'error'}"));

    reply = d.run({{"Request", "tests.partialFailure"}, {"Params", {{"password", "hunter2"}}}});
    // Comparing the text fixes the order of the members too. Error texts are joined without a
    // separator, so "missing" runs straight into "An unhandled".
    EXPECT_EQ(replyText(reply),
              R"({"Request": "tests.partialFailure", "Status": "error", "Response": [1], "StatusMessage": )"
              R"("The \"device\" parameter is missingAn unhandled error occurred during execution. Please try again!", )"
              R"("Echo": {"Request": "tests.partialFailure", "Params": {"password": "*****"}}})");
    // The real cause goes to the log, while the caller sees only the general text.
    EXPECT_TRUE(d.log.contains("ERROR - Error handling command index out of range request"));
    EXPECT_FALSE(d.log.contains("hunter2"));

    reply = d.run({{"Request", "tests.disconnected"}});
    EXPECT_EQ(reply["StatusMessage"], "An unhandled error occurred during execution. Please try again!");
}

TEST(InterpretInterface, NoLogLineShowsASecretWhereverItStands) {
    Dispatcher d;
    // Buries a token two arrays deep in the response. The caller must still receive "s1", but the
    // log must not show it.
    d.add("tests.shows", never, [](Request& request, const ActionArgs&) {
        request.setResponseMember("Response", Json::array({{{"Requests", Json::array({{{"token", "s1"}}})}}}));
    });
    d.add("tests.fails", never, [](Request&, const ActionArgs&) { throw std::runtime_error("failed"); });
    // Each secret sits in a different place, so a leaked one names the place that was missed: s1
    // in a response, s2 at the top of the command, s3 in nested objects, s4 inside a list, and s5
    // within the "Request" value itself.
    const Json shows = Json::parse(R"({"Request": "tests.shows", "password": "s2", "Params": {"deep": {"password": "s3"}}})");
    auto reply = d.run(shows);
    EXPECT_EQ(reply["Response"][0]["Requests"][0]["token"], "s1");
    EXPECT_EQ(reply["Echo"], Json::parse(R"({"Request": "tests.shows", "password": "*****",
                                      "Params": {"deep": {"password": "*****"}}})"));
    d.run(Json::parse(R"({"Request": "tests.fails", "Params": {"list": [{"newPassword": "s4"}]}})"));
    // An object as "Request" is an unknown command, and that path writes the value to the log, so
    // it needs masking of its own.
    reply = d.run(Json::parse(R"({"Request": {"oldPassword": "s5"}})"));
    EXPECT_EQ(reply["StatusMessage"], "Unknown command");
    EXPECT_TRUE(d.log.contains("ERROR - Unknown command: {'oldPassword': '*****'}"));
    for (const char* secret : {"s1", "s2", "s3", "s4", "s5"}) EXPECT_FALSE(d.log.contains(secret)) << secret;
}

TEST(InterpretInterface, FurtherArgumentsReachTheAction) {
    Dispatcher d;
    int seen = 0;
    // A value of another type would make any_cast throw; the dispatcher would turn that into an
    // error reply and seen would stay 0.
    d.add("tests.args", never, [&](Request&, const ActionArgs& args) { seen = std::any_cast<int>(args.websocket); });
    Request request(Json{{"Request", "tests.args"}}, "", true);
    d.dispatcher.interpret_Request(request, ActionArgs{42});
    EXPECT_EQ(seen, 42);
}

TEST(InterpretInterface, LogsRequestAndMaskedReplyOrOnlyTheReplyLengthFrom1000Characters) {
    Dispatcher d;
    std::string payload;
    // payload is captured by reference, so each run below changes the size of the reply without
    // registering the action again.
    d.add("tests.sized", never, [&](Request& request, const ActionArgs&) {
        request.setResponseMember("Response", {{"token", "secret-token"}, {"data", payload}});
    });
    const Json command = {{"Request", "tests.sized"}, {"token", "t0k3n"}};
    d.run(command);
    // The rendering with empty data. It is also the base from which the padding below is measured.
    const std::string logged =
        "{'Request': 'tests.sized', 'Status': 'ok', 'Response': {'token': '*****', 'data': ''}, "
        "'Echo': {'Request': 'tests.sized', 'token': '*****'}}";
    EXPECT_TRUE(d.log.contains("INFO - {'Request': 'tests.sized', 'token': '*****'} -> " + logged));
    EXPECT_FALSE(d.log.contains("secret-token"));
    EXPECT_FALSE(d.log.contains("t0k3n"));

    // Each "é" is one character of the rendering.
    std::string padding;
    // Fills the rendering up to exactly 999 characters. Each "é" takes two bytes in UTF-8, so a
    // limit counted in bytes would be passed too early and the full text expected next would be
    // missing.
    for (std::size_t i = characterCount(logged); i < 999; ++i) padding += "\xc3\xa9";
    payload = padding;
    d.run(command);
    EXPECT_TRUE(d.log.contains("'data': '" + padding + "'}"));
    // One more character makes 1000, and from there the log gives the length in place of the
    // reply. The request is still written out.
    payload = padding + "x";
    d.run(command);
    EXPECT_TRUE(d.log.contains("INFO - {'Request': 'tests.sized', 'token': '*****'} -> 1000"));
}
