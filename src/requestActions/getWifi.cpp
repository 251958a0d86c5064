/*
 * Finds the active network's SSID, searches the saved connections for one with that SSID, and asks
 * for its stored key. The queries run through the ToolRunner given at construction, and checked
 * turns a nonzero exit status into an exception for the list and key queries. execute catches
 * std::exception itself, so "Response" is set even after such a failure.
 */
#include "requestActions/getWifi.h"

#include "dispatch/Request.h"
#include "logger.h"

#include <stdexcept>

namespace quorral {

namespace {

constexpr std::size_t maxConnections = 64;

ChildResult checked(const ToolRunner& run, const std::vector<std::string>& argv, const char* what) {
    ChildResult result = run(argv, {});
    if (result.exitStatus != 0) {
        throw std::runtime_error(std::string(what) + " ended with status " + std::to_string(result.exitStatus));
    }
    return result;
}

}  // namespace

getWifiAction::getWifiAction(ToolRunner run) : Action("requestActions.getWifi.getWifiAction"), run_(std::move(run)) {
    name = "getWifi";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    // With no runner given, runChild is used, so the methods can call run_ without a check.
    if (!run_) run_ = runChild;
}

std::optional<std::string> getWifiAction::connectionOf(const std::string& ssid) const {
    const auto uuids = wifiConnections(checked(run_, connectionList(), "the connection list").out, maxConnections);
    for (const auto& uuid : uuids) {
        const ChildResult stored = run_(ssidQuery(uuid), {});
        // A connection whose query fails is skipped and the search goes on; the first match wins.
        if (stored.exitStatus == 0 && terseValue(stored.out) == ssid) return uuid;
    }
    return std::nullopt;
}

void getWifiAction::execute(Request& request, const ActionArgs&) {
    logger().warning("handling get Wifi");
    std::string ssid;
    std::string key;
    try {
        ssid = activeSsid(run_(networkQuery(), {}).out);
        if (ssid.empty()) throw std::runtime_error("no active Wi-Fi network");
        checkSsid(ssid);
        const auto uuid = connectionOf(ssid);
        if (!uuid) {
            request.addError("No saved connection for the active Wi-Fi network");
            throw std::runtime_error("no saved connection has the active network's SSID");
        }
        key = terseValue(checked(run_, keyQuery(*uuid), "the key query").out);
    } catch (const std::exception& e) {
        // The SSID may already be filled when the key query fails, so both are cleared to keep a
        // half answer out of the reply.
        ssid.clear();
        key.clear();
        logger().error("Get Wifi error", e.what());
    }
    request.setResponseMember("Response", Json{{"ssid", ssid}, {"password", key}});
}

}  // namespace quorral
