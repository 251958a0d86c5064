#pragma once
// "getMqttTopicList": the stored MQTT topics, also while MQTT is disabled.
#include "dispatch/Action.h"

namespace quorral {

class mqttTopicList : public Action {
public:
    mqttTopicList();

    // "Response": each stored definition with "Topic": its name last.
    void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quorral
