/*
 * Answers with the broker settings, cut out of a copy of the current configuration.
 */
#include "requestActions/getMqttConfig.h"

#include "dispatch/Request.h"
#include "config.h"
#include "logger.h"

namespace quorral {

getMqttConfigAction::getMqttConfigAction() : Action("requestActions.getMqttConfig.getMqttConfigAction") {
    name = "getMqttConfig";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void getMqttConfigAction::execute(Request& request, const ActionArgs&) {
    logger().info("getMqttConfigAction execute");
    // A missing "app" section throws here, while a missing "mqtt" inside it gives null.
    const Json app = config().configData().at("app");
    request.setResponseMember("Response", app.value("mqtt", Json()));
}

}  // namespace quorral
