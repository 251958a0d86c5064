/*
 * Drives the two Wi-Fi actions and the SSID parser against a scripted command runner, so no real
 * nmcli is started. A test fills the reply table, gives the runner to an action, sends a request
 * through run() and compares both the JSON answer and the recorded commands. The table is read at
 * each call, so one action can meet changed replies later in the same test. The fake must outlive
 * the action, because the runner points back to it.
 */
#include "requestActions/getWifi.h"
#include "requestActions/setWifi.h"

#include "dispatch/Request.h"
#include "testSupport.h"
#include "dispatch/uiTestSupport.h"

#include <gtest/gtest.h>

#include <map>

using namespace quorral;
using quorral::test::CapturedLog;
using quorral::test::EchoSetting;

namespace {

// nmcli as a table of replies by the command's first words (by the whole
// command line where one is given); records what it was given.
struct FakeTool {
    struct Call {
        std::vector<std::string> argv;
        std::optional<std::string> input;
    };
    // Grows across requests until a test clears it; checks on a single request need a clear()
    // first.
    std::vector<Call> calls;
    std::map<std::string, ChildResult> replies;

    ToolRunner runner() {
        return [this](const std::vector<std::string>& argv, const ChildOptions& options) {
            // Recorded before the lookup, so a command that then fails to start is still seen by
            // the test.
            calls.push_back({argv, options.input});
            std::string whole;
            for (const auto& part : argv) whole += (whole.empty() ? "" : " ") + part;
            // Needs at least two words in argv.
            std::string key = argv[0] + " " + argv[1];
            // With --ask as second word the short key would say nothing of the command, so
            // connecting gets a key of its own: "nmcli --ask dev wifi connect X" looks up "nmcli
            // connect", the rescan "nmcli dev".
            if (key == "nmcli --ask") key = "nmcli connect";
            if (replies.count(whole) != 0) key = whole;
            const auto it = replies.find(key);
            // A command without a reply acts like a missing nmcli, so a forgotten table entry
            // shows up as a start error.
            if (it == replies.end()) throw ChildStartError("[Errno 2] No such file or directory: 'nmcli'");
            return it->second;
        };
    }
};

// The answer is complete only after process_response(), so it is read last.
Json run(Action& action, Json params) {
    Request request(Json{{"Request", action.name}, {"Params", std::move(params)}}, "127.0.0.1");
    action.execute(request, {});
    request.process_response();
    return request.get_response();
}

}  // namespace

TEST(WifiTool, TheActiveNetworkIsTheSecondTerseField) {
    EXPECT_EQ(activeSsid("no:Other\nyes:Home Net\n"), "Home Net");
    // The parser sees a\:b\\c: a backslash protects the colon and the backslash after it, which
    // leaves a:b\c.
    EXPECT_EQ(activeSsid("yes:a\\:b\\\\c\n"), "a:b\\c");
    EXPECT_EQ(activeSsid("yes:A\nyes:B\n"), "A\nB");
    // An active network with an empty name gives the same result as no output at all.
    EXPECT_EQ(activeSsid("yes:\n"), "");
    EXPECT_EQ(activeSsid(""), "");
}

TEST(WifiActions, GetWifiFindsTheKeyByTheConnectionsSsidWhateverItsName) {
    CapturedLog log;
    EchoSetting echo(false);
    FakeTool tool;
    // The name arrives escaped here and in the per-connection reply below; both stand for
    // Home:Net.
    tool.replies["nmcli -t -f ACTIVE,SSID dev wifi"] = {0, "no:x\nyes:Home\\:Net\n", ""};
    // Three saved connections; the active Wi-Fi one is asked first.
    tool.replies["nmcli -t -f UUID,TYPE,ACTIVE connection show"] = {
        0, "u-lan:802-3-ethernet:yes\nu-cafe:802-11-wireless:no\nu-home:802-11-wireless:yes\n", ""};
    tool.replies["nmcli -g 802-11-wireless.ssid connection show uuid u-home"] = {0, "Home\\:Net\n", ""};
    tool.replies["nmcli -g 802-11-wireless.ssid connection show uuid u-cafe"] = {0, "Cafe\n", ""};
    tool.replies["sudo nmcli -s -g 802-11-wireless-security.psk connection show uuid u-home"] = {
        0, "s3cret\\:key\n", ""};
    getWifiAction action(tool.runner());
    EXPECT_EQ(run(action, Json::object()), (Json{{"Request", "getWifi"}, {"Status", "ok"},
                                                 {"Response", {{"ssid", "Home:Net"}, {"password", "s3cret:key"}}}}));
    // Active SSID, connection list, SSID of u-home, then its key. The match on the first
    // connection asked ends the search, so u-cafe is not queried.
    ASSERT_EQ(tool.calls.size(), 4u);
    EXPECT_EQ(tool.calls[2].argv.back(), "u-home");

    // No saved connection for the network: an error, and no key query.
    tool.replies["nmcli -g 802-11-wireless.ssid connection show uuid u-home"] = {0, "Other\n", ""};
    // Drops the first run's sudo call, which would otherwise fail the loop below.
    tool.calls.clear();
    EXPECT_EQ(run(action, Json::object()),
              (Json{{"Request", "getWifi"}, {"Status", "error"}, {"Response", {{"ssid", ""}, {"password", ""}}},
                    {"StatusMessage", "No saved connection for the active Wi-Fi network"}}));
    for (const auto& call : tool.calls) EXPECT_NE(call.argv[0], "sudo");

    // A failed key query or an option-like name: two empty texts, "ok".
    tool.replies["nmcli -g 802-11-wireless.ssid connection show uuid u-home"] = {0, "Home\\:Net\n", ""};
    tool.replies["sudo nmcli -s -g 802-11-wireless-security.psk connection show uuid u-home"] = {1, "", ""};
    EXPECT_EQ(run(action, Json::object()), (Json{{"Request", "getWifi"}, {"Status", "ok"},
                                                 {"Response", {{"ssid", ""}, {"password", ""}}}}));
    tool.replies["nmcli -t -f ACTIVE,SSID dev wifi"] = {0, "yes:-o\n", ""};
    EXPECT_EQ(run(action, Json::object())["Response"]["ssid"], "");
    EXPECT_TRUE(log.contains("ERROR - Get Wifi error"));
    // The key was read in the first run, so this covers a successful reply as well as the
    // failures.
    EXPECT_FALSE(log.contains("s3cret"));
}

TEST(WifiActions, SetWifiHandsTheKeyOverStandardInputAndRefusesOptionLikeNames) {
    CapturedLog log;
    EchoSetting echo(false);
    FakeTool tool;
    // Collects the pauses instead of sleeping, so the test takes no real time.
    std::vector<std::chrono::milliseconds> waits;
    setWifiAction action(tool.runner(), [&waits](std::chrono::milliseconds d) { waits.push_back(d); });

    EXPECT_EQ(run(action, {{"password", "k"}})["StatusMessage"], "The \"ssid\" parameter is missing");
    // A password of the wrong kind is answered like an absent one.
    EXPECT_EQ(run(action, {{"ssid", "Net"}, {"password", 0}})["StatusMessage"], "The \"password\" parameter is missing");
    EXPECT_TRUE(tool.calls.empty());

    tool.replies["nmcli dev"] = {0, "", ""};
    tool.replies["nmcli connect"] = {0, "", ""};
    EXPECT_EQ(run(action, {{"ssid", "My Net; $(x)"}, {"password", "pa ss\"word"}})["Status"], "ok");
    ASSERT_EQ(tool.calls.size(), 2u);
    EXPECT_EQ(tool.calls[0].argv, (std::vector<std::string>{"nmcli", "dev", "wifi", "rescan"}));
    // Blanks, ";" and "$(x)" stay inside one argument, so no shell gets to split or expand the
    // name.
    EXPECT_EQ(tool.calls[1].argv, (std::vector<std::string>{"nmcli", "--ask", "dev", "wifi", "connect", "My Net; $(x)"}));
    // The key is absent from argv, and the newline ends the line that --ask reads.
    EXPECT_EQ(tool.calls[1].input, "pa ss\"word\n");
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)}));

    // On a nonzero exit status the tool's error text is appended to the answer.
    tool.replies["nmcli connect"] = {10, "", "Error: No network with SSID 'x' found."};
    EXPECT_EQ(run(action, {{"ssid", "x"}, {"password", "k"}})["StatusMessage"],
              "Failed to connect to WiFi network: Error: No network with SSID 'x' found.");

    tool.calls.clear();
    const Json refused = run(action, {{"ssid", "--help"}, {"password", "k"}});
    EXPECT_EQ(refused["StatusMessage"], "Error configuring WiFi: an SSID beginning with \"-\" is refused");
    EXPECT_TRUE(tool.calls.empty());
    EXPECT_FALSE(log.contains("pa ss"));
}
