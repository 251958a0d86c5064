#pragma once
// "addMqttTopic": stores a topic and starts publishing it.
#include "dispatch/Action.h"

#include <memory>

namespace quorral {

class Mqtt;

inline constexpr const char* mqttDisabledText = "MQTT must be enabled to modify topics";

class addMqttTopic : public Action {
public:
    // `mqtt` null: MQTT is disabled.
    explicit addMqttTopic(std::shared_ptr<Mqtt> mqtt);

    // "Params" is the definition: "Topic" (default "main") is taken out as
    // the name, the rest ("Requests" and any other member) is stored.
    void execute(Request& request, const ActionArgs& args) override;

private:
    std::shared_ptr<Mqtt> mqtt_;
};

}  // namespace quorral
