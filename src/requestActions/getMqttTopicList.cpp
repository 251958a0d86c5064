/*
 * Takes the MQTT settings from config() on each request and leaves it to namedDefinitions to shape
 * them into the reply under the "Topic" key.
 */
#include "requestActions/getMqttTopicList.h"

#include "dispatch/Request.h"
#include "config.h"
#include "requestActions/namedDefinitions.h"

namespace quorral {

mqttTopicList::mqttTopicList() : Action("requestActions.configMqtt.mqttTopicList") {
    name = "getMqttTopicList";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void mqttTopicList::execute(Request& request, const ActionArgs&) {
    request.setResponseMember("Response", namedDefinitions(config().getMqtt(), "Topic", true));
}

}  // namespace quorral
