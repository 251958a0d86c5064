/*
 * Sends login and logout commands through a real dispatcher, with the password kept in a temporary
 * folder, and checks the replies, the log and the tokens they leave behind. A login checks the
 * password and hands out a token; a logout ends the one token it names. Tokens live in the
 * process-wide TokenManager, which outlasts each test's own dispatcher and folder, so tests
 * compare its size with an earlier reading or remove tokens themselves. One test calls the login
 * action directly to tie it to a given helper.
 */
#include "requestActions/login.h"
#include "requestActions/logout.h"

#include "CallbackManager.h"
#include "dispatch/InterpretInterface.h"
#include "manager/actionTable.h"
#include "dispatch/Request.h"
#include "dispatch/TokenManager.h"
#include "dispatch/passwordHelper.h"
#include "testSupport.h"
#include "dispatch/uiTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using namespace quorral;
using quorral::test::CapturedLog;
using quorral::test::EchoSetting;
using quorral::test::TempDir;

namespace {

// Accepted only until another password is saved, as the first test shows.
constexpr const char* defaultPassword = "Default580";

// One dispatcher with its own password file per test. The folder is declared before the
// dispatcher, so it exists first and is removed last.
struct Api {
    TempDir dir;
    CapturedLog log;
    EchoSetting echo{false};
    EventManager events;
    // The factory captures this, so an Api must stay where it was built. Each call makes a new
    // helper over the same file, and what they share is the saved password, not the object.
    InterpretInterface dispatcher{
        events, actionTable(nullptr, [this] { return std::make_shared<PasswordHelper>(dir / "password", defaultPassword); })};

    Json run(const Json& command, std::optional<std::string> ip = "127.0.0.1", bool websocket = false) {
        Request request(command, std::move(ip), websocket);
        return dispatcher.interpret_Request(request).get_response();
    }
    // Gives the token, or an empty string for any refusal. A wrong password and an enforced wait
    // look the same here; tests that need to tell them apart use run and read StatusMessage.
    std::string login(const Json& params, std::optional<std::string> ip = "127.0.0.1") {
        const Json reply = run({{"Request", "login"}, {"Params", params}}, std::move(ip));
        return reply.contains("Response") ? reply["Response"]["token"].get<std::string>() : std::string();
    }
};

}  // namespace

TEST(LoginAction, TheDefaultPasswordGivesANewValidTokenEachTime) {
    Api api;
    const Json reply = api.run({{"Request", "login"}, {"Params", {{"password", defaultPassword}}}});
    ASSERT_EQ(reply["Status"], "ok");
    const std::string token = reply["Response"]["token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("^[0-9a-f]{64}$")));
    // Compares the entire reply, so an additional field would fail the test too.
    EXPECT_EQ(reply, (Json{{"Request", "login"},
                           {"Status", "ok"},
                           {"Response", {{"token", token}, {"message", "Login successful"}}}}));
    const std::string second = api.login({{"password", defaultPassword}});
    EXPECT_NE(second, token);
    EXPECT_TRUE(TokenManager::instance().validate_token(token));
    EXPECT_TRUE(TokenManager::instance().validate_token(second));
    EXPECT_TRUE(api.log.contains("INFO - loginAction execute bValidPassword: True"));
    EXPECT_FALSE(api.log.contains(token));
    EXPECT_FALSE(api.log.contains(defaultPassword));
    // Saved through a separate helper, yet the dispatcher's next login follows it: the default
    // stops working and the new password is accepted.
    PasswordHelper(api.dir / "password", defaultPassword).savePassword("Changed123");
    EXPECT_EQ(api.login({{"password", defaultPassword}}), "");
    EXPECT_NE(api.login({{"password", "Changed123"}}), "");
    TokenManager::instance().removeIfActive(token);
    TokenManager::instance().removeIfActive(second);
}

TEST(LoginAction, AnythingButThePasswordIsRefusedWithoutAToken) {
    Api api;
    // Other tests may have left tokens in the shared manager, so the count is compared with this
    // value and not with zero.
    const std::size_t before = TokenManager::instance().size();
    // Besides a wrong password: empty Params, no Params at all, the right password wrapped in an
    // array, and the right one with a trailing space, which must not be trimmed away. The stray
    // token in the first command must not help either.
    const Json commands[] = {
        {{"Request", "login"}, {"Params", {{"password", "wrong"}}}, {"token", "whatever"}},
        {{"Request", "login"}, {"Params", Json::object()}},
        {{"Request", "login"}},
        {{"Request", "login"}, {"Params", {{"password", Json::array({defaultPassword})}}}},
        {{"Request", "login"}, {"Params", {{"password", std::string(defaultPassword) + " "}}}},
    };
    // All five come from one address and still get the plain refusal. A sixth failing command here
    // would meet the wait that the guessing test below expects after five failures, and its
    // message would differ.
    for (const auto& command : commands) {
        EXPECT_EQ(api.run(command, "8.8.8.8"),
                  (Json{{"Request", "login"}, {"Status", "error"}, {"StatusMessage", "Wrong password"}}))
            << command.dump();
    }
    EXPECT_EQ(TokenManager::instance().size(), before);
    EXPECT_TRUE(api.log.contains("INFO - loginAction execute bValidPassword: False"));
}

TEST(LoginAction, ChecksThePasswordOfItsOwnHelper) {
    CapturedLog log;
    EchoSetting echo(false);
    TempDir dir;
    // The saved password replaces the helper's default, so of the two tried below only "Saved1234"
    // gets in.
    auto helper = std::make_shared<PasswordHelper>(dir / "password", "Default123");
    helper->savePassword("Saved1234");
    loginAction action(helper);
    EXPECT_EQ(action.name, "login");
    EXPECT_EQ(action.tokenRequire(), EtokenRequireLevel::NeverRequire);
    for (const auto& [password, ok] : {std::pair{"Saved1234", true}, {"Default123", false}}) {
        Request request(Json{{"Request", "login"}, {"Params", {{"password", password}}}});
        action.execute(request, {});
        // Without the dispatcher, the test has to finish the reply itself before reading it.
        request.process_response();
        EXPECT_EQ(request.get_response()["Status"], ok ? "ok" : "error") << password;
        if (ok) TokenManager::instance().removeIfActive(request.get_response()["Response"]["token"].get<std::string>());
    }
}

TEST(LoginAction, GuessingFromOneAddressWaitsWithoutHoldingBackOthers) {
    Api api;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(api.login({{"password", "guess"}}, "10.1.1.1"), "");
    // The sixth try has the right password and is refused all the same: the wait is checked ahead
    // of the password's correctness.
    const Json refused = api.run({{"Request", "login"}, {"Params", {{"password", defaultPassword}}}}, "10.1.1.1");
    EXPECT_EQ(refused["StatusMessage"], "Too many failed logins, try again in 1 s");
    // Failures count per address, so a neighbour logs in at once with the same password.
    const std::string token = api.login({{"password", defaultPassword}}, "10.1.1.2");
    EXPECT_NE(token, "");
    TokenManager::instance().removeIfActive(token);
}

TEST(LogoutAction, EndsTheNamedTokenOnce) {
    Api api;
    const std::string token = api.login({{"password", defaultPassword}});
    ASSERT_FALSE(token.empty());
    // A second live token, to show that logging out the first leaves it valid.
    const std::string other = api.login({{"password", defaultPassword}});

    EXPECT_EQ(api.run({{"Request", "logout"}, {"token", token}}), (Json{{"Request", "logout"}, {"Status", "ok"}}));
    EXPECT_FALSE(TokenManager::instance().validate_token(token));
    EXPECT_TRUE(TokenManager::instance().validate_token(other));
    // The ended token no longer admits.
    EXPECT_EQ(api.run({{"Request", "logout"}, {"token", token}})["StatusMessage"], "Invalid or missing token");
    EXPECT_EQ(api.run({{"Request", "logout"}})["StatusMessage"], "Invalid or missing token");

    // Over WebSocket no token is needed to be admitted, so the action itself answers.
    EXPECT_EQ(api.run({{"Request", "logout"}, {"token", other}}, "10.0.0.7", true)["Status"], "ok");
    // The same command again: the token was ended just before, so the action reports it instead of
    // succeeding twice.
    EXPECT_EQ(api.run({{"Request", "logout"}, {"token", other}}, "10.0.0.7", true)["StatusMessage"],
              "Token not active");
    // A token that is not a string gets the same answer as an unknown one, here with an empty
    // address as well.
    EXPECT_EQ(api.run({{"Request", "logout"}, {"token", 5}}, "", true)["StatusMessage"], "Token not active");
}
