/*
 * Sends "getVersion" through a real dispatcher and action table and checks that the reply depends
 * neither on extra parameters, an unknown token nor the client's address.
 */
#include "requestActions/getVersion.h"

#include "CallbackManager.h"
#include "dispatch/InterpretInterface.h"
#include "manager/actionTable.h"
#include "dispatch/Request.h"
#include "constants.h"
#include "testSupport.h"
#include "dispatch/uiTestSupport.h"

#include <gtest/gtest.h>

using namespace quorral;
using quorral::test::CapturedLog;
using quorral::test::EchoSetting;

TEST(GetVersionAction, AnswersTheVersionToEveryClientWhateverItSends) {
    CapturedLog log;
    EchoSetting echo(false);
    EventManager events;
    InterpretInterface dispatcher(events, actionTable());
    const Json expected = {{"Request", "getVersion"}, {"Status", "ok"},
                           {"Response", {{"version", constants().quorralVersion}}}};
    const Json commands[] = {
        {{"Request", "getVersion"}},
        {{"Request", "getVersion"}, {"Params", {{"x", 1}}}, {"token", "not-a-token"}},
    };
    for (const auto& command : commands) {
        // Both commands run with an empty, a public and a private address, six requests in all,
        // against one expected reply.
        for (const char* ip : {"", "8.8.8.8", "192.168.5.3"}) {
            Request request(command, ip);
            EXPECT_EQ(dispatcher.interpret_Request(request).get_response(), expected) << ip;
        }
    }
    // The expected reply is built from this same constant, so an empty version would pass the
    // comparisons above unnoticed.
    EXPECT_FALSE(constants().quorralVersion.empty());
    EXPECT_TRUE(log.contains("INFO - getVersion execute"));
}
