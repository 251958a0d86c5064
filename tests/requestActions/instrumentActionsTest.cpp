// What every instrument action shares: its place in the dispatcher's
// table, its token level, and its answer while no devices manager runs.
#include "requestActions/instrumentActionsFixture.h"

#include "requestActions/copySetup.h"
#include "requestActions/getResults.h"
#include "requestActions/getResultsHistory.h"
#include "requestActions/getSetup.h"
#include "requestActions/getSpectrumHistory.h"
#include "requestActions/getSpectrumResults.h"
#include "requestActions/getStatus.h"
#include "requestActions/sendRawCommand.h"
#include "requestActions/setSetup.h"
#include "requestActions/startMeasurement.h"
#include "requestActions/stopMeasurement.h"

#include <gtest/gtest.h>

using namespace quorral;
using namespace quorral::test;

namespace {

// Adds nothing to the fixture but a suite name. No test here calls connect, so the actions run
// against a devices manager whose registry holds no instruments.
class InstrumentActions : public InstrumentActionsTest {};

// A name belongs in this list if it is refused without a token from every address tried below, the
// loopback one included. Adding an action to the wrong list makes the first test fail.
const std::vector<std::string> accessPointActions = {"copySetup",       "getSetup",        "sendRawCommand",
                                                     "setSetup",        "startMeasurement", "stopMeasurement"};
// These answer "ok" without a token on the access-point network and are refused elsewhere, as long
// as the setting below does not lift the requirement.
const std::vector<std::string> readOnlyActions = {"getResults", "getSpectrumResults", "getStatus",
                                                  "getResultsHistory", "getSpectrumHistory"};

// Sets "disabledExternalLogin" for one test and puts the previous value back.
class ExternalLoginSetting {
public:
    // Keeps a copy of the whole configuration, not just the one value, so the destructor also
    // undoes other edits made while this object lives.
    explicit ExternalLoginSetting(const Json& value) : previous_(config().configData()) {
        config().editConfigData([&](Json& document) { document["app"]["disabledExternalLogin"] = value; });
    }
    ~ExternalLoginSetting() { config().setConfigData(previous_); }

private:
    Json previous_;
};

}  // namespace

TEST_F(InstrumentActions, AccessPointActionsWantATokenEverywhereReadOnlyOnesOnlyOutsideTheAccessPoint) {
    for (const auto& name : accessPointActions) {
        for (const char* ip : {"192.168.5.40", "127.0.0.1", "10.1.2.3"}) {
            EXPECT_EQ(run({{"Request", name}}, false, ip)["StatusMessage"], "Invalid or missing token")
                << name << " " << ip;
        }
    }
    // The requests have no Params and there are no instruments, yet "ok" is expected: only the
    // token check decides the outcome. The third request repeats the refused one with a token,
    // which shows that the address alone was not the reason.
    for (const auto& name : readOnlyActions) {
        EXPECT_EQ(run({{"Request", name}}, false, "192.168.5.40")["Status"], "ok") << name;
        EXPECT_EQ(run({{"Request", name}}, false, "10.1.2.3")["StatusMessage"], "Invalid or missing token") << name;
        EXPECT_EQ(run({{"Request", name}}, true, "10.1.2.3")["Status"], "ok") << name;
    }
}

TEST_F(InstrumentActions, ReadOnlyActionsTakeTheLevelOfTheSettingWhenTheyAreMade) {
    std::vector<std::unique_ptr<Action>> made;
    // Builds the actions afresh on each call, since they read the setting in their constructors;
    // objects kept from the previous round would still report the old level.
    const auto make = [&made] {
        made.clear();
        made.push_back(std::make_unique<GetResultsAction>());
        made.push_back(std::make_unique<getSpectrumAction>());
        made.push_back(std::make_unique<getStatusAction>());
        made.push_back(std::make_unique<getHistoricalResultsAction>());
        made.push_back(std::make_unique<getHistoricalSpectrumAction>());
    };
    // The setting counts by truthiness, not by type: the non-empty string "false" switches the
    // requirement off just as true does, while 0 acts like false. The first element spells out
    // std::pair so that the type of the bare braces after it can be deduced.
    for (const auto& [setting, level] : {std::pair{Json(true), EtokenRequireLevel::NeverRequire},
                                         {Json("false"), EtokenRequireLevel::NeverRequire},
                                         {Json(false), EtokenRequireLevel::requireOnWifi},
                                         {Json(0), EtokenRequireLevel::requireOnWifi}}) {
        // Must come before make(), and is put back at the end of each round, so no value carries
        // over into the next.
        ExternalLoginSetting changed(setting);
        make();
        for (const auto& action : made) EXPECT_EQ(action->tokenRequire(), level) << action->name << setting.dump();
    }
    // The level stays what it was when the action was made.
    ExternalLoginSetting changed(true);
    const getStatusAction status;
    // Edits the configuration directly while `changed` is still alive; its destructor restores the
    // document from before both edits.
    config().editConfigData([](Json& document) { document["app"]["disabledExternalLogin"] = false; });
    EXPECT_EQ(status.tokenRequire(), EtokenRequireLevel::NeverRequire);

    // The setting is false at this point, and these actions report the access-point level, which
    // differs from the requireOnWifi that the read-only ones take under the same value.
    for (const auto& action : std::vector<std::shared_ptr<Action>>{
             std::make_shared<copySetupAction>(), std::make_shared<getSetupAction>(),
             std::make_shared<sendRawCommandAction>(), std::make_shared<setSetupAction>(),
             std::make_shared<startMeasurementAction>(), std::make_shared<stopMeasurementAction>()}) {
        EXPECT_EQ(action->tokenRequire(), EtokenRequireLevel::requireOnAccessPoint) << action->name;
    }
}

TEST_F(InstrumentActions, WithoutADevicesManagerTheInstrumentActionsAnswerTheGenericError) {
    // Only the global pointer is cleared. The fixture still owns the manager and destroys it
    // later, after clearing the pointer once more.
    setDevicesManager(nullptr);
    for (const auto& [name, params] : std::vector<std::pair<std::string, Json>>{
             {"getStatus", Json::object()},
             {"startMeasurement", Json::object()},
             {"sendRawCommand", {{"command", "#1,N?;"}}},
             {"getSetup", {{"device", "1"}}},
             {"getSpectrumHistory", Json::object()}}) {
        // run adds the fixture's valid token, so this message comes from executing the action and
        // not from the token check.
        EXPECT_EQ(run({{"Request", name}, {"Params", params}})["StatusMessage"],
                  "An unhandled error occurred during execution. Please try again!")
            << name;
    }
}
