/*
 * Checks checkResp, which takes the instrument's reply to a command and either passes it on or
 * puts the gateway's own answer in its place. The instrument type, the command and the reply
 * together select the rule, and the context supplies the serial, identification text and version
 * that go into the answers. The digest used for the challenge is also checked alone, against known
 * values.
 */
#include "pellora/gatewayAnswers.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace quorral;

namespace {

// A made-up identification text for these tests.
const std::string kText = "Tq7-fixture!value_25chars";

// The defaults describe a type 742 on Linux without a gateway box, so a test names just what it
// varies. The version's text suffix must come back whole in the identity.
AnswerContext context(std::string type = "742", std::string gx580 = "", std::string system = "linux") {
    return AnswerContext{"12345", std::move(type), kText, std::move(gx580), std::move(system), "2.1.0.abc"};
}

}  // namespace

// The type decides which command is answered: 742 goes with "#7,SN" and 746 with "#7,KV", so a 746
// asked "#7,SN,0;" keeps the instrument's "?".
TEST(GatewayAnswers, TheRulesInTheirOrder) {
    const std::string gp = "#7,GP,-1,0,0,0,0,0,0,0,0,0,0,-,0,0,0,0,-,0,0,0;";
    const struct {
        std::string type;
        std::string request;
        std::string reply;
        std::string expected;
    } cases[] = {
        // 1 and 8: the instrument's reply.
        {"742", "#1,N?;", "#1,N12345;", "#1,N12345;"},
        {"742", "#1,X?;", "#1,?;", "#1,?;"},
        // 2: the fixed answer, only for a command ending in "#7,GP;" answered "?".
        {"742", "#7,GP;", "#7,GP,?;", gp},
        {"742", "#7,GP;", "#7,GP,1;", "#7,GP,1;"},
        {"742", "#7,GP,1;", "#7,GP,?;", "#7,GP,?;"},
        // 3: the challenge needs exactly three fields; "#7,MD,A,B;" keeps the reply.
        {"742", "#7,MD,A,B;", "#7,MD,?;", "#7,MD,?;"},
        // 4: the identity, also for "#7,SN,05;" (a substring).
        {"742", "#7,SN,0;", "#7,SN,?;", "#7,SN,quorral_linux,0,2.1.0.abc,0;"},
        {"742", "#7,SN,05;", "#7,SN,1;", "#7,SN,quorral_linux,0,2.1.0.abc,0;"},
        {"746", "#7,KV,0;", "#7,KV,?;", "#7,KV,quorral_linux,0,2.1.0.abc,0;"},
        {"746", "#7,SN,0;", "#7,SN,?;", "#7,SN,?;"},
        // 5, 6 and 7.
        {"742", "#7,SN,A,1;", "#7,SN,?;", "#7,SN,A;"},
        {"742", "#7,SN,A;", "#7,SN,?;", "#7,SN,A,,;"},
        {"742", "#7,SN,F;", "#7,SN,?;", "#7,SN,OK;"},
        {"746", "#7,KV,F;", "#7,KV,?;", "#7,KV,OK;"},
        // 8: none applies.
        {"742", "#7,SN;", "#7,SN,?;", "#7,SN,?;"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share one check.
        SCOPED_TRACE(c.type + " " + c.request);
        EXPECT_EQ(checkResp(context(c.type), c.request, c.reply), c.expected);
    }
}

TEST(GatewayAnswers, TheChallengeIsAnsweredWithTheUpperCaseDigest) {
    test::CapturedLog log;
    // RFC 1321's test values.
    EXPECT_EQ(challengeAnswer("", "", ""), "D41D8CD98F00B204E9800998ECF8427E");
    // The three arguments are hashed as one joined text: "a", "b" and "c" give the MD5 digest of
    // "abc".
    EXPECT_EQ(challengeAnswer("a", "b", "c"), "900150983CD24FB0D6963F7D28E17F72");
    // The order is identification text, serial, challenge. The instrument's reply, "whatever", has
    // no influence on the answer.
    EXPECT_EQ(checkResp(context(), "#7,MD,ABC;", "whatever"),
              "#7,MD," + challengeAnswer(kText, "12345", "ABC") + ";");
    EXPECT_TRUE(log.contains("INFO - calculating MD"));
    // The identification text goes into the digest and must not show up in the log.
    EXPECT_FALSE(log.contains(kText));
}

TEST(GatewayAnswers, TheIdentityNamesTheGatewayBoxOrTheSystem) {
    // A gateway box name takes precedence over the system, so "G123" gives the same identity on
    // linux and darwin.
    const struct {
        std::string gx580;
        std::string system;
        std::string expected;
    } cases[] = {
        {"G123", "linux", "#7,SN,580,G123,2.1.0.abc,0;"},
        {"G123", "darwin", "#7,SN,580,G123,2.1.0.abc,0;"},
        {"", "darwin", "#7,SN,quorral_mac,0,2.1.0.abc,0;"},
        {"", "linux", "#7,SN,quorral_linux,0,2.1.0.abc,0;"},
        {"", "windows", "#7,SN,quorral_win,0,2.1.0.abc,0;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gx580 + " " + c.system);
        EXPECT_EQ(checkResp(context("742", c.gx580, c.system), "#7,SN,0;", "#7,SN,?;"), c.expected);
    }
}

TEST(GatewayAnswers, AReplyShorterThanTwoBytesFails) {
    EXPECT_THROW(checkResp(context(), "#1,N?;", ";"), std::invalid_argument);
    // "#7,SN,0;" would get the identity whatever the reply says, so this failure shows that the
    // length is checked before that rule.
    EXPECT_THROW(checkResp(context(), "#7,SN,0;", ""), std::invalid_argument);
}
