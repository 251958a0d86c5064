/*
 * Joins a Wi-Fi network in two tool runs, a rescan and a connect, with a wait of five seconds
 * between them that blocks the calling thread. Both runs and the wait go through functions handed
 * to the constructor, with real ones as defaults. Whatever fails inside the try block is turned
 * into one text, which is logged and added to the request as its error.
 */
#include "requestActions/setWifi.h"

#include "dispatch/ClientCommand.h"
#include "dispatch/Request.h"
#include "logger.h"
#include "common/truthy.h"
#include "common/valueText.h"

#include <stdexcept>
#include <thread>

namespace quorral {

namespace {

// A tool that ended with a non-zero status; carries its error output.
struct ToolFailure {
    std::string errorOutput;
};

// The truthiness checks in execute let a number such as 5 through; here it throws, and the client
// reads "Error configuring WiFi: the SSID is not a text".
std::string textOf(const Json& value, const char* what) {
    if (!value.is_string()) throw std::invalid_argument(std::string("the ") + what + " is not a text");
    return value.get<std::string>();
}

}  // namespace

setWifiAction::setWifiAction(ToolRunner run, Sleep sleep)
    : Action("requestActions.setWifi.setWifiAction"), run_(std::move(run)), sleep_(std::move(sleep)) {
    name = "setWifi";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    if (!run_) run_ = runChild;
    if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

void setWifiAction::execute(Request& request, const ActionArgs&) {
    logger().warning("handling set Wifi");
    const Json params = commandParams(request.command());
    const Json ssidValue = params.value("ssid", Json());
    const Json passwordValue = params.value("password", Json());
    if (!truthy(ssidValue)) {
        request.addError("The \"ssid\" parameter is missing");
        return;
    }
    if (!truthy(passwordValue)) {
        request.addError("The \"password\" parameter is missing");
        return;
    }
    logger().info(LogType{"general"}, "ssid:", valueText(ssidValue));
    logger().info(LogType{"general"}, "executing script");
    std::string failure;
    try {
        logger().info(LogType{"general"}, "Rescanning WiFi networks...");
        const std::string ssid = textOf(ssidValue, "SSID");
        checkSsid(ssid);
        const ChildResult rescan = run_(rescanCommand(), {});
        if (rescan.exitStatus != 0) throw ToolFailure{rescan.err};
        sleep_(rescanWait);
        logger().info(LogType{"general"}, "Attempting to connect to " + ssid + "...");
        ChildOptions withKey;
        // The key is converted only here, so one of the wrong kind is reported after the rescan
        // and the wait. The newline ends the line that the tool reads from its input.
        withKey.input = textOf(passwordValue, "password") + "\n";
        const ChildResult connect = run_(connectCommand(ssid), withKey);
        if (connect.exitStatus != 0) throw ToolFailure{connect.err};
        logger().info(LogType{"general"}, "WiFi connection successful");
    } catch (const ToolFailure& e) {
        logger().error("WiFi configuration error: " + e.errorOutput);
        failure = "Failed to connect to WiFi network: " + e.errorOutput;
    } catch (const std::exception& e) {
        logger().error(std::string("WiFi configuration error: ") + e.what());
        failure = std::string("Error configuring WiFi: ") + e.what();
    }
    // Both handlers begin the text with fixed words, so it is non-empty after a failure even when
    // the tool printed nothing.
    if (!failure.empty()) {
        logger().error("Set Wifi error", failure);
        request.addError(failure);
    }
}

}  // namespace quorral
