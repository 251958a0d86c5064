/*
 * Reads the topic name from the request, has Mqtt delete that channel and answers with a message,
 * or puts an error on the request when MQTT is off or the deletion fails.
 */
#include "mqtt/deleteMqttTopic.h"

#include "dispatch/Request.h"
#include "logger.h"
#include "mqtt/Mqtt.h"
#include "requestActions/channelParam.h"
#include "mqtt/addMqttTopic.h"

namespace quorral {

deleteMqttTopic::deleteMqttTopic(std::shared_ptr<Mqtt> mqtt)
    : Action("requestActions.configMqtt.deleteMqttTopic"), mqtt_(std::move(mqtt)) {
    name = "deleteMqttTopic";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void deleteMqttTopic::execute(Request& request, const ActionArgs&) {
    logger().info("executing delete mqqt topic");
    if (!mqtt_) {
        request.addError(mqttDisabledText);
        return;
    }
    const auto topic = channelParam(request, "topic");
    // Without a name nothing is deleted, and neither message below is written.
    if (!topic) return;
    if (!mqtt_->deleteChannel(*topic)) {
        request.addError("Error delete topic");
        return;
    }
    request.add_to_Response(Json{{"Response", {{"message", "The topic has been deleted successfully"}}}});
}

}  // namespace quorral
