#pragma once
// "getWifi" (builds in which not every client needs a token): the active
// Wi-Fi network and its stored key. Neither reaches a log line.
#include "requestActions/Action.h"
#include "requestActions/wifiTool.h"

namespace quorral {

class getWifiAction : public Action {
public:
    explicit getWifiAction(ToolRunner run = {});
    // "Response" {"ssid": ..., "password": ...}, both empty after a failure;
    // "Status" stays "ok".
    void execute(Request& request, const ActionArgs& args) override;

private:
    ToolRunner run_;
};

}  // namespace quorral
