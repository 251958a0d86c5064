#include "requestActions/getWifi.h"

#include "UserInterface/Request.h"
#include "logger.h"

#include <stdexcept>

namespace quorral {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

}  // namespace

getWifiAction::getWifiAction(ToolRunner run) : Action("requestActions.getWifi.getWifiAction"), run_(std::move(run)) {
    name = "getWifi";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    if (!run_) run_ = runChild;
}

void getWifiAction::execute(Request& request, const ActionArgs&) {
    logger().warning("handling get Wifi");
    std::string ssid;
    std::string key;
    try {
        ssid = activeSsid(run_(networkQuery(), {}).out);
        if (ssid.empty()) throw std::runtime_error("no active Wi-Fi network");
        checkSsid(ssid);
        const ChildResult keyResult = run_(keyQuery(ssid), {});
        if (keyResult.exitStatus != 0) {
            throw std::runtime_error("the key query ended with status " + std::to_string(keyResult.exitStatus));
        }
        key = trimmed(keyResult.out);
    } catch (const std::exception& e) {
        ssid.clear();
        key.clear();
        logger().error("Get Wifi error", e.what());
    }
    request.setResponseMember("Response", Json{{"ssid", ssid}, {"password", key}});
}

}  // namespace quorral
