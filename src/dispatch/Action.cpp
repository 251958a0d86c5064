/*
 * Keeps an action's admission rules in step with its token level and WebSocket flag: either setter
 * rebuilds the rules object that canExecute and admission then consult.
 */
#include "dispatch/Action.h"

#include "logger.h"

namespace quorral {

// The level and flag are declared before `_requirements`, so their defaults are set when the rules
// are built from them.
Action::Action(std::string_view className) : _requirements(_tokenRequire, _wsOnly) {
    logger().info(LogType{"general"}, std::string("Action ") + std::string(className) + " created");
}

void Action::execute(Request&, const ActionArgs&) {}

void Action::setWsOnly(bool value) {
    _wsOnly = value;
    _requirements = FunctionRequirements(_tokenRequire, _wsOnly);
}

void Action::setTokenRequire(EtokenRequireLevel value) {
    _tokenRequire = value;
    _requirements = FunctionRequirements(_tokenRequire, _wsOnly);
}

bool Action::canExecute(std::string_view clientIp, bool hasValidToken, bool isWebsocetPeriodic) const {
    return _requirements.canExec(clientIp, hasValidToken, isWebsocetPeriodic);
}

AdmissionDecision Action::admission(std::string_view clientIp, bool hasValidToken, bool isWebsocetPeriodic) const {
    return _requirements.decision(clientIp, hasValidToken, isWebsocetPeriodic);
}

}  // namespace quorral
