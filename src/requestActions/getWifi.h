#pragma once
// "getWifi" (builds in which not every client needs a token): the active
// Wi-Fi network and the key stored for it. The key is read from the saved
// connection whose SSID (802-11-wireless.ssid) is the active network's,
// whatever the connection is named; without such a connection the answer is
// an error. The key reaches no log line and no command line.
#include "dispatch/Action.h"
#include "requestActions/wifiTool.h"

#include <optional>
#include <string>

namespace quorral {

class getWifiAction : public Action {
public:
    explicit getWifiAction(ToolRunner run = {});
    // "Response" {"ssid": ..., "password": ...}, both empty after a failure;
    // "Status" is "ok" except when no saved connection has the SSID.
    void execute(Request& request, const ActionArgs& args) override;

private:
    // The UUID of the saved Wi-Fi connection for the SSID, active ones first.
    std::optional<std::string> connectionOf(const std::string& ssid) const;

    ToolRunner run_;
};

}  // namespace quorral
