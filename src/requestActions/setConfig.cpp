#include "requestActions/setConfig.h"

#include "CallbackManager.h"
#include "UserInterface/Request.h"
#include "config.h"
#include "constants.h"
#include "logger.h"
#include "requestActions/configCheck.h"
#include "valueRules.h"

#include <stdexcept>
#include <thread>

namespace quorral {

setConfigAction::setConfigAction(EventManager& eventManager, Scheduler schedule)
    : Action("requestActions.setConfig.setConfigAction"), eventManager(eventManager), schedule_(std::move(schedule)) {
    name = "setConfig";
    restartsGateway = true;
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    if (!schedule_) {
        schedule_ = [](std::function<void()> job) {
            std::thread([job = std::move(job)] {
                std::this_thread::sleep_for(delay);
                try {
                    job();
                } catch (const std::exception& e) {
                    logger().error("setConfig", e.what());
                }
            }).detach();
        };
    }
}

void setConfigAction::execute(Request& request, const ActionArgs&) {
    Json& command = request.command();
    const auto paramsIt = command.find("Params");
    if (paramsIt == command.end() || !paramsIt->is_object()) throw std::runtime_error("setConfig without Params");
    const Json params = *paramsIt;
    const bool useDefault = params.contains("default") && truthy(params["default"]);
    bool reload = false;
    if (const auto it = command.find("Reload"); it != command.end()) {
        reload = truthy(*it);
        command.erase("Reload");
    }
    logger().info(LogType{"general"}, "setConfig reload", reload);

    if (useDefault) {
        schedule_([] { config().set_default(); });
    } else if (params.contains("app") && params.contains("ui")) {
        if (const auto wrong = invalidSetting(params, constants().default_config)) {
            request.addError("Invalid configuration: " + *wrong);
            return;
        }
        schedule_([params] { config().set_new_config(params); });
    }

    if (reload) {
        try {
            eventManager.trigger(EventName::SET_CONFIG);
        } catch (const std::exception& e) {
            request.addError("Error sending reloadUI");
            logger().error("error sending reload", e.what());
        }
    }
}

}  // namespace quorral
