/*
 * Puts the delete and add actions into the manager's table, both sharing one Mqtt.
 */
#include "mqtt/registerMqttActions.h"

#include "dispatch/InterpretInterface.h"
#include "mqtt/Mqtt.h"
#include "mqtt/addMqttTopic.h"
#include "mqtt/deleteMqttTopic.h"

namespace quorral {

void registerMqttActions(InterpretInterface& manager, std::shared_ptr<Mqtt> mq) {
    manager.Actions.append(std::make_shared<deleteMqttTopic>(mq));
    // Moved only here, at its last use.
    manager.Actions.append(std::make_shared<addMqttTopic>(std::move(mq)));
}

}  // namespace quorral
