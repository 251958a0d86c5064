/*
 * Replaces the whole settings document with the one sent or with the built-in one. Validation
 * comes first, storing second and the reload event last, so a document that is refused or cannot
 * be saved triggers no event. A restart is requested only when installConfig returns true.
 */
#include "requestActions/setConfig.h"

#include "CallbackManager.h"
#include "FinishProgramManager.h"
#include "dispatch/Request.h"
#include "config.h"
#include "constants.h"
#include "logger.h"
#include "settingsCheck.h"
#include "common/truthy.h"

#include <stdexcept>

namespace quorral {

setConfigAction::setConfigAction(EventManager& eventManager, std::function<void()> restart)
    : Action("requestActions.setConfig.setConfigAction"), eventManager(eventManager), restart_(std::move(restart)) {
    name = "setConfig";
    restartsGateway = true;
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    // Guarantees a callable, since calling an empty std::function would throw.
    if (!restart_) restart_ = [] { finishProgramManager().restartAfter(delay); };
}

void setConfigAction::execute(Request& request, const ActionArgs&) {
    Json& command = request.command();
    const auto paramsIt = command.find("Params");
    if (paramsIt == command.end() || !paramsIt->is_object()) throw std::runtime_error("setConfig without Params");
    // A copy, so erasing "Reload" from the command below cannot affect it.
    const Json params = *paramsIt;
    const bool useDefault = params.contains("default") && truthy(params["default"]);
    bool reload = false;
    if (const auto it = command.find("Reload"); it != command.end()) {
        reload = truthy(*it);
        command.erase("Reload");
    }
    logger().info(LogType{"general"}, "setConfig reload", reload);

    const Json& builtIn = constants().default_config;
    // With a truthy "default", the other members of "Params" are neither checked nor stored.
    if (!useDefault) {
        if (const auto wrong = invalidSetting(params, builtIn)) {
            request.addError(InvalidSettingError(*wrong).what());
            return;
        }
    }
    // Written before the answer, so that a document that cannot be stored
    // is refused and the settings in force stay as they were.
    try {
        // Execution goes on once restart_ returns, so a requested reload event is still sent after
        // a restart was asked for.
        if (config().installConfig(useDefault ? builtIn : params)) {
            restart_();
        }
    } catch (const StoreLimitError& e) {
        request.addError(e.what());
        return;
    } catch (const std::exception& e) {
        logger().error("Error saving config", e.what());
        request.addError(std::string("The settings could not be saved: ") + e.what());
        return;
    }

    // The new settings are already stored here, so a failing event adds an error to the reply
    // without undoing them.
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
