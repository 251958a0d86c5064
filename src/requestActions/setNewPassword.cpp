/*
 * Changes the password behind a chain of checks: the old password first, then whether the two
 * copies of the new one agree, then its strength, each ending the request with its own error. The
 * new password is saved before the tokens are cleared, so a save that throws leaves the existing
 * logins in force. The event is triggered last, when the reply already holds the new token.
 */
#include "requestActions/setNewPassword.h"

#include "CallbackManager.h"
#include "dispatch/ClientCommand.h"
#include "dispatch/Request.h"
#include "dispatch/TokenManager.h"
#include "dispatch/passwordHelper.h"
#include "logger.h"

#include <stdexcept>

namespace quorral {

namespace {

// A member of "Params" as text: absent is the empty text; any other kind
// cannot be a password.
std::string textParam(const Json& params, const char* key) {
    const auto it = params.find(key);
    if (it == params.end()) return "";
    if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
    return it->get<std::string>();
}

}  // namespace

setNewPasswordAction::setNewPasswordAction(std::shared_ptr<PasswordHelper> passwordHelper, EventManager& eventManager)
    : Action("requestActions.setNewPassword.setNewPasswordAction"),
      passwordHelper(std::move(passwordHelper)),
      eventManager(eventManager) {
    name = "setNewPassword";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void setNewPasswordAction::execute(Request& request, const ActionArgs&) {
    logger().info(LogType{"general"}, "setNewPasswordAction execute");
    const Json params = commandParams(request.command());
    const std::string oldPassword = textParam(params, "oldPassword");
    logger().info(LogType{"general"}, "password");
    // An absent "oldPassword" arrives here as the empty text and is judged by the helper like any
    // other.
    if (!passwordHelper->isPasswordValid(oldPassword)) {
        request.addError("Wrong password");
        return;
    }
    const std::string newPassword = textParam(params, "newPassword");
    const std::string newPassword2 = textParam(params, "newPassword2");
    if (newPassword != newPassword2) {
        request.addError("New passwords does not match");
        return;
    }
    if (!PasswordHelper::isValidNewPassword(newPassword)) {
        request.addError("Password needs at least 1 a-z 1 A-Z 1 digit and 8 characters");
        return;
    }
    logger().error(passwordHelper->passwordPath.string(), "passwordPath");
    passwordHelper->savePassword(newPassword);
    // The clearing has to come before the new token is generated, or it would end that one too.
    TokenManager::instance().clear();
    const std::string token = TokenManager::instance().generate_token();
    request.add_to_Response(Json{{"token", token}});
    try {
        // An exception from the trigger adds an error, but the password stays changed and the
        // token stays in the reply.
        eventManager.trigger(EventName::NEW_PASSWORD);
    } catch (const std::exception&) {
        request.addError("Error sending change password callback");
    }
}

}  // namespace quorral
