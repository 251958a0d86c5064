#include "requestActions/login.h"

#include "UserInterface/ClientCommand.h"
#include "UserInterface/Request.h"
#include "UserInterface/TokenManager.h"
#include "UserInterface/passwordHelper.h"
#include "logger.h"

namespace quorral {

loginAction::loginAction(std::shared_ptr<PasswordHelper> passwordHelper)
    : Action("requestActions.login.loginAction"), passwordHelper(std::move(passwordHelper)) {
    name = "login";
    setTokenRequire(EtokenRequireLevel::NeverRequire);
}

void loginAction::execute(Request& request, const ActionArgs&) {
    logger().info(LogType{"general"}, "loginAction execute");
    const Json params = commandParams(request.command());
    const Json password = params.value("password", Json(""));
    // A password that is not text is never right.
    const bool bValidPassword =
        password.is_string() && passwordHelper->isPasswordValid(password.get_ref<const std::string&>());
    logger().info(LogType{"general"}, "loginAction execute bValidPassword:", bValidPassword);
    if (bValidPassword) {
        const std::string token = TokenManager::instance().generate_token();
        request.add_to_Response(Json{{"Response", {{"token", token}, {"message", "Login successful"}}}});
    } else {
        request.addError("Wrong password");
    }
}

}  // namespace quorral
