#include "requestActions/getWifi.h"
#include "requestActions/setWifi.h"

#include "UserInterface/Request.h"
#include "testSupport.h"
#include "UserInterface/uiTestSupport.h"

#include <gtest/gtest.h>

#include <map>

using namespace quorral;
using quorral::test::CapturedLog;
using quorral::test::EchoSetting;

namespace {

// nmcli as a table of replies by the command's first words; records what it was given.
struct FakeTool {
    struct Call {
        std::vector<std::string> argv;
        std::optional<std::string> input;
    };
    std::vector<Call> calls;
    std::map<std::string, ChildResult> replies;

    ToolRunner runner() {
        return [this](const std::vector<std::string>& argv, const ChildOptions& options) {
            calls.push_back({argv, options.input});
            std::string key = argv[0] + " " + argv[1];
            if (key == "nmcli --ask") key = "nmcli connect";
            const auto it = replies.find(key);
            if (it == replies.end()) throw ChildStartError("[Errno 2] No such file or directory: 'nmcli'");
            return it->second;
        };
    }
};

Json run(Action& action, Json params) {
    Request request(Json{{"Request", action.name}, {"Params", std::move(params)}}, "127.0.0.1");
    action.execute(request, {});
    request.process_response();
    return request.get_response();
}

}  // namespace

TEST(WifiTool, TheActiveNetworkIsTheSecondTerseField) {
    EXPECT_EQ(activeSsid("no:Other\nyes:Home Net\n"), "Home Net");
    EXPECT_EQ(activeSsid("yes:a\\:b\\\\c\n"), "a:b\\c");
    EXPECT_EQ(activeSsid("yes:A\nyes:B\n"), "A\nB");
    EXPECT_EQ(activeSsid("yes:\n"), "");
    EXPECT_EQ(activeSsid(""), "");
}

TEST(WifiActions, GetWifiAnswersNameAndKeyOrTwoEmptyTexts) {
    CapturedLog log;
    EchoSetting echo(false);
    FakeTool tool;
    tool.replies["nmcli -t"] = {0, "no:x\nyes:Home\n", ""};
    tool.replies["sudo nmcli"] = {0, "s3cret-key\n", ""};
    getWifiAction action(tool.runner());
    EXPECT_EQ(run(action, Json::object())["Response"], (Json{{"ssid", "Home"}, {"password", "s3cret-key"}}));
    EXPECT_EQ(tool.calls[1].argv.back(), "Home");

    tool.replies["sudo nmcli"] = {1, "", ""};
    EXPECT_EQ(run(action, Json::object()), (Json{{"Request", "getWifi"}, {"Status", "ok"},
                                                 {"Response", {{"ssid", ""}, {"password", ""}}}}));
    tool.replies["nmcli -t"] = {0, "yes:-o\n", ""};
    EXPECT_EQ(run(action, Json::object())["Response"]["ssid"], "");
    EXPECT_TRUE(log.contains("ERROR - Get Wifi error"));
    EXPECT_FALSE(log.contains("s3cret-key"));
}

TEST(WifiActions, SetWifiHandsTheKeyOverStandardInputAndRefusesOptionLikeNames) {
    CapturedLog log;
    EchoSetting echo(false);
    FakeTool tool;
    std::vector<std::chrono::milliseconds> waits;
    setWifiAction action(tool.runner(), [&waits](std::chrono::milliseconds d) { waits.push_back(d); });

    EXPECT_EQ(run(action, {{"password", "k"}})["StatusMessage"], "The \"ssid\" parameter is missing");
    EXPECT_EQ(run(action, {{"ssid", "Net"}, {"password", 0}})["StatusMessage"], "The \"password\" parameter is missing");
    EXPECT_TRUE(tool.calls.empty());

    tool.replies["nmcli dev"] = {0, "", ""};
    tool.replies["nmcli connect"] = {0, "", ""};
    EXPECT_EQ(run(action, {{"ssid", "My Net; $(x)"}, {"password", "pa ss\"word"}})["Status"], "ok");
    ASSERT_EQ(tool.calls.size(), 2u);
    EXPECT_EQ(tool.calls[0].argv, (std::vector<std::string>{"nmcli", "dev", "wifi", "rescan"}));
    EXPECT_EQ(tool.calls[1].argv, (std::vector<std::string>{"nmcli", "--ask", "dev", "wifi", "connect", "My Net; $(x)"}));
    EXPECT_EQ(tool.calls[1].input, "pa ss\"word\n");
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)}));

    tool.replies["nmcli connect"] = {10, "", "Error: No network with SSID 'x' found."};
    EXPECT_EQ(run(action, {{"ssid", "x"}, {"password", "k"}})["StatusMessage"],
              "Failed to connect to WiFi network: Error: No network with SSID 'x' found.");

    tool.calls.clear();
    const Json refused = run(action, {{"ssid", "--help"}, {"password", "k"}});
    EXPECT_EQ(refused["StatusMessage"], "Error configuring WiFi: an SSID beginning with \"-\" is refused");
    EXPECT_TRUE(tool.calls.empty());
    EXPECT_FALSE(log.contains("pa ss"));
}
