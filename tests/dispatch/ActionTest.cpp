/*
 * Checks the rules that admit or refuse an action, and the table that finds actions by name. The
 * rules are tried at three levels: the decide function with every input passed in, a
 * FunctionRequirements object that also remembers its last refusal text, and an Action that
 * replaces its rules object when the level or flag changes. The ActionArray tests cover lookup by
 * text or Json value, the failure for unknown names, and appending in one thread while another
 * searches.
 */
#include "dispatch/Action.h"
#include "dispatch/ActionArray.h"
#include "dispatch/FunctionRequirements.h"

#include "loadBuildParams.h"
#include "testSupport.h"
#include "dispatch/uiTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace quorral;
using quorral::test::CapturedLog;
using quorral::test::ScriptedAction;

namespace {

constexpr auto wifi = EtokenRequireLevel::requireOnWifi;
constexpr auto accessPoint = EtokenRequireLevel::requireOnAccessPoint;
constexpr auto never = EtokenRequireLevel::NeverRequire;

// These actions get no body: the tests only look them up and never run them.
std::shared_ptr<Action> named(const std::string& name, EtokenRequireLevel level = wifi) {
    return std::make_shared<ScriptedAction>(name, level, nullptr);
}

}  // namespace

TEST(FunctionRequirements, AdmissionFollowsFlagTokenWebsocketAddressAndLevel) {
    // An empty text stands for "no refusal", so one column gives both the expected decision and
    // its message.
    const std::string_view admitted;
    const struct {
        EtokenRequireLevel level;
        bool wsOnly;
        bool alwaysToken;
        const char* ip;
        bool token;
        bool websocket;
        std::string_view refusal;
    } cases[] = {
        // Level requireOnWifi: the access-point subnet needs no token, everyone else does.
        {wifi, false, true, "10.1.2.3", false, false, missingTokenRefusal},
        {wifi, false, true, "192.168.5.40", false, false, admitted},
        {wifi, false, true, "192.168.50.7", false, false, missingTokenRefusal},
        {wifi, false, true, "", false, false, missingTokenRefusal},
        {wifi, false, true, "10.1.2.3", true, false, admitted},
        // Level requireOnAccessPoint: a token from everywhere.
        {accessPoint, false, true, "192.168.5.40", false, false, missingTokenRefusal},
        {accessPoint, false, true, "192.168.5.40", true, false, admitted},
        // Level NeverRequire: everybody, the empty address included.
        {never, false, true, "", false, false, admitted},
        {never, false, true, "8.8.8.8", false, false, admitted},
        // WebSocket-only actions refuse everything else, whatever the token, level or address.
        {never, true, true, "127.0.0.1", true, false, websocketOnlyRefusal},
        {never, true, false, "127.0.0.1", false, false, websocketOnlyRefusal},
        // WebSocket requests pass every action.
        {accessPoint, true, true, "", false, true, admitted},
        {accessPoint, false, true, "10.1.2.3", false, true, admitted},
        // Local addresses need no token only while alwaysToken is false.
        {accessPoint, false, false, "127.0.0.1", false, false, admitted},
        {accessPoint, false, false, "127.0.1.1", false, false, admitted},
        {accessPoint, false, false, "192.168.5.1", false, false, admitted},
        {accessPoint, false, false, "127.0.0.2", false, false, missingTokenRefusal},
        {wifi, false, true, "127.0.0.1", false, false, missingTokenRefusal},
        {wifi, false, true, "192.168.5.1", false, false, admitted},
        {accessPoint, false, true, "192.168.5.1", false, false, missingTokenRefusal},
    };
    for (const auto& c : cases) {
        const auto decision = FunctionRequirements::decide(c.level, c.wsOnly, c.alwaysToken, c.ip, c.token, c.websocket);
        EXPECT_EQ(decision.admitted, c.refusal.empty()) << c.ip << " level " << static_cast<int>(c.level);
        EXPECT_EQ(decision.refusal, c.refusal) << c.ip << " level " << static_cast<int>(c.level);
    }
}

TEST(FunctionRequirements, RefusalTextStaysUntilTheNextRefusal) {
    // Unlike decide, the calls below take no alwaysToken value, so the build's own setting is made
    // sure of first.
    ASSERT_TRUE(buildParams().alwaysToken);
    FunctionRequirements rules(accessPoint);
    EXPECT_EQ(rules.lastExecBlockMessage(), "");
    EXPECT_TRUE(rules.doesRequireToken("192.168.5.40"));
    EXPECT_FALSE(rules.canExec("192.168.5.40", false));
    EXPECT_EQ(rules.lastExecBlockMessage(), "Invalid or missing token");
    // An admitted call does not clear the text, so the message only describes the latest call when
    // that call returned false.
    EXPECT_TRUE(rules.canExec("192.168.5.40", true));
    EXPECT_EQ(rules.lastExecBlockMessage(), "Invalid or missing token");

    FunctionRequirements wsRules(never, true);
    // The token is valid for this call, yet the flag alone refuses it.
    EXPECT_FALSE(wsRules.canExec("127.0.0.1", true, false));
    EXPECT_EQ(wsRules.lastExecBlockMessage(), "Request is websocket only");
}

TEST(Action, DefaultsAndCreationLogLineNameTheClass) {
    // Must be declared before bare, because the line is logged while bare is being constructed.
    CapturedLog log;
    struct Bare : Action {
        Bare() : Action("tests.ActionTest.Bare") {}
    } bare;
    EXPECT_EQ(bare.name, "");
    EXPECT_EQ(bare.tokenRequire(), wifi);
    EXPECT_FALSE(bare.wsOnly());
    // Compares the whole log, so a second line would fail too.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO - Action tests.ActionTest.Bare created"});
    EXPECT_FALSE(bare.canExecute("10.1.2.3", false, false));
    EXPECT_TRUE(bare.canExecute("192.168.5.40", false, false));
}

TEST(Action, SettingLevelOrFlagRebuildsRulesHoldingBoth) {
    // Both orders are tried because a setter that rebuilt the rules from its own value alone would
    // drop the value set before it.
    for (bool flagFirst : {true, false}) {
        ScriptedAction action("x", wifi, nullptr);
        // Provokes a refusal so that a text is stored. The empty text expected after the setters
        // then shows that the rules object is a new one and not the old one altered.
        action.canExecute("10.1.2.3", false, false);
        ASSERT_EQ(action.requirements().lastExecBlockMessage(), "Invalid or missing token");
        if (flagFirst) {
            action.setWsOnly(true);
            action.setTokenRequire(never);
        } else {
            action.setTokenRequire(never);
            action.setWsOnly(true);
        }
        EXPECT_EQ(action.requirements().tokenRequireLevel, never);
        EXPECT_TRUE(action.requirements().websocketOnly);
        EXPECT_EQ(action.requirements().lastExecBlockMessage(), "");
        // With a token given and the level set to never, only the flag can cause this refusal.
        const auto refused = action.admission("127.0.0.1", true, false);
        EXPECT_FALSE(refused.admitted);
        EXPECT_EQ(refused.refusal, "Request is websocket only");
        EXPECT_TRUE(action.canExecute("", false, true));
    }
}

TEST(ActionArray, FindsTheFirstActionOfANameAndOnlyTexts) {
    auto first = named("getConfig");
    auto second = named("getConfig");
    // "login" stands first, so finding the first getConfig takes a real search and not just the
    // first element.
    ActionArray table({named("login"), first, second});
    EXPECT_EQ(table.get("getConfig"), first);
    table.append(named("getConfig"));
    EXPECT_EQ(table.get(Json("getConfig")), first);
    EXPECT_EQ(table.size(), 4u);

    EXPECT_TRUE(table.contains("login"));
    EXPECT_FALSE(table.contains("Login"));
    EXPECT_FALSE(table.contains(""));
    // A Json value that is not a text counts as not found: contains answers false, and get throws
    // out_of_range as for an unknown name.
    EXPECT_FALSE(table.contains(Json(5)));
    EXPECT_FALSE(table.contains(Json(nullptr)));
    // The empty name is an ordinary name: it is missing above only because no action carried it
    // yet.
    table.append(named(""));
    EXPECT_TRUE(table.contains(""));

    try {
        table.get("noSuchCommand");
        FAIL() << "no failure";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Action noSuchCommand not found");
    }
    EXPECT_THROW(table.get(Json(5)), std::out_of_range);
}

TEST(ActionArray, AppendsWhileOtherThreadsSearch) {
    ActionArray table({named("login")});
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    // "login" is in the table from the start, so each miss means that a search was disturbed by an
    // append.
    std::thread reader([&] {
        while (!done) {
            if (!table.find("login")) ++misses;
            // Never matches, since each appended name carries a number after "late"; the search
            // therefore cannot end on an early hit.
            table.find("late");
        }
    });
    for (int i = 0; i < 2000; ++i) table.append(named("late" + std::to_string(i)));
    // Has to come before the join: the reader loops until it sees this flag, and join would
    // otherwise wait forever.
    done = true;
    reader.join();
    // Read after the join, so the count is final.
    EXPECT_EQ(misses, 0);
    EXPECT_EQ(table.get("late1999")->name, "late1999");
}
