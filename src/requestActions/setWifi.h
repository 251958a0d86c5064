#pragma once
// "setWifi" (builds in which not every client needs a token): joins the
// Wi-Fi network "ssid" with the key "password" through nmcli. The key goes
// to nmcli on its standard input and reaches no log line.
#include "dispatch/Action.h"
#include "requestActions/wifiTool.h"

#include <chrono>
#include <functional>

namespace quorral {

class setWifiAction : public Action {
public:
    static constexpr std::chrono::seconds rescanWait{5};
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    explicit setWifiAction(ToolRunner run = {}, Sleep sleep = {});
    void execute(Request& request, const ActionArgs& args) override;

private:
    ToolRunner run_;
    Sleep sleep_;
};

}  // namespace quorral
