/*
 * Takes the topic name out of a request's parameters and hands the rest to Mqtt as that topic's
 * definition; a missing Mqtt, empty parameters or a rejected definition end as an error on the
 * request.
 */
#include "mqtt/addMqttTopic.h"

#include "dispatch/ClientCommand.h"
#include "dispatch/Request.h"
#include "logger.h"
#include "mqtt/Mqtt.h"
#include "common/requestException.h"
#include "common/truthy.h"

namespace quorral {

addMqttTopic::addMqttTopic(std::shared_ptr<Mqtt> mqtt)
    : Action("requestActions.configMqtt.addMqttTopic"), mqtt_(std::move(mqtt)) {
    name = "addMqttTopic";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void addMqttTopic::execute(Request& request, const ActionArgs&) {
    if (!mqtt_) {
        request.addError(mqttDisabledText);
        return;
    }
    Json definition = commandParams(request.command());
    if (!truthy(definition)) {
        request.addError("missing config param");
        return;
    }
    Json topic = Json("main");
    if (const auto found = definition.find("Topic"); found != definition.end()) {
        // Copied first, because the erase destroys the member; the definition passed on no longer
        // holds the name.
        topic = *found;
        definition.erase(found);
    }
    // Checked before the get below, so a number or null as name ends in this exception and not in
    // a Json type error.
    if (!topic.is_string()) throw requestException("missing config param");
    try {
        mqtt_->parseChannelConfig(definition, topic.get<std::string>());
    } catch (const ChannelConfigError& e) {
        request.addError(e.what());
    }
}

}  // namespace quorral
