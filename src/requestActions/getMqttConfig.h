#pragma once
// "getMqttConfig": the broker settings (the password is never among them).
#include "dispatch/Action.h"

namespace quorral {

class getMqttConfigAction : public Action {
public:
    getMqttConfigAction();

    // "Response": the live "mqtt" section of "app" (null when missing).
    void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quorral
