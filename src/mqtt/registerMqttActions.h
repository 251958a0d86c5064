#pragma once
// Adds the two topic-changing MQTT actions to the dispatcher's table.
#include <memory>

namespace quorral {

class InterpretInterface;
class Mqtt;

// `mq` null: MQTT is disabled, and both actions say so.
void registerMqttActions(InterpretInterface& manager, std::shared_ptr<Mqtt> mq);

}  // namespace quorral
