#pragma once
// "deleteMqttTopic": stops publishing a topic and removes it from the store.
#include "dispatch/Action.h"

#include <memory>

namespace quorral {

class Mqtt;

class deleteMqttTopic : public Action {
public:
    // `mqtt` null: MQTT is disabled.
    explicit deleteMqttTopic(std::shared_ptr<Mqtt> mqtt);

    // "Params"."topic"; "Error delete topic" when no such topic is stored.
    void execute(Request& request, const ActionArgs& args) override;

private:
    std::shared_ptr<Mqtt> mqtt_;
};

}  // namespace quorral
