/*
 * Builds an InterpretInterface from actionTable and compares the names of its actions, in order,
 * with a fixed list, then looks for the log line written when one of them is created.
 */
#include "manager/actionTable.h"

#include "CallbackManager.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorral;
using quorral::test::CapturedLog;

TEST(ActionTable, HoldsTheRegisteredActionsInTheirFixedOrder) {
    // Stands before the dispatcher so that the lines logged while the actions are created are
    // captured.
    CapturedLog log;
    EventManager events;
    InterpretInterface dispatcher{events, actionTable()};
    std::vector<std::string> names;
    for (const auto& action : dispatcher.Actions.actions()) names.push_back(action->name);
    // Position matters and names are not unique: getConfig is both second and sixteenth. Adding,
    // dropping or moving an action means changing this list as well.
    EXPECT_EQ(names, (std::vector<std::string>{"copySetup", "getConfig", "getResults", "getSetup",
                                               "getSpectrumResults", "getStatus", "login", "logout",
                                               "sendRawCommand", "setConfig", "setNewPassword", "setSetup",
                                               "startMeasurement", "stopMeasurement", "installUpdate", "getConfig",
                                               "downloadFile", "getFileList", "downloadFileList", "getVersion",
                                               "deleteFile", "checkUpdate", "downloadUpdate", "setMqttConfig",
                                               "getMqttTopicList", "getMqttConfig", "getResultsHistory",
                                               "getSpectrumHistory"}));
    EXPECT_TRUE(log.contains("INFO - Action requestActions.login.loginAction created"));
}
