/*
 * Answers a login in a fixed order: the throttle is asked about the client's address first, then
 * the password is checked, and the outcome is reported back to the throttle. That report is what
 * later waits are based on, so both branches must make it. A right password yields a freshly
 * generated token from the shared TokenManager, a wrong one an error.
 */
#include "requestActions/login.h"

#include "dispatch/ClientCommand.h"
#include "dispatch/Request.h"
#include "dispatch/TokenManager.h"
#include "dispatch/loginThrottle.h"
#include "dispatch/passwordHelper.h"
#include "logger.h"

#include <chrono>

namespace quorral {

// Inside the initializer `throttle` means the parameter, not the member. A null argument gives the
// action a LoginThrottle of its own, so execute() can use the pointer without a check.
loginAction::loginAction(std::shared_ptr<PasswordHelper> passwordHelper, std::shared_ptr<LoginThrottle> throttle)
    : Action("requestActions.login.loginAction"),
      passwordHelper(std::move(passwordHelper)),
      throttle(throttle ? std::move(throttle) : std::make_shared<LoginThrottle>()) {
    name = "login";
    // A client that is logging in has no token to show yet.
    setTokenRequire(EtokenRequireLevel::NeverRequire);
}

void loginAction::execute(Request& request, const ActionArgs&) {
    logger().info(LogType{"general"}, "loginAction execute");
    const std::string address = request.clientIp.value_or("");
    // Returning here skips both the password check and failed(), so a refused attempt is not
    // reported as another failure.
    if (const auto wait = throttle->waitFor(address); wait > wait.zero()) {
        // Rounded up, so that the client is not told to come back too early: 1200 ms left is shown
        // as 2 s, where truncation would say 1 s.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
        logger().warning("Login attempt from", address, "refused while it must wait");
        request.addError(std::string(throttledText) + std::to_string(seconds) + " s");
        return;
    }
    const Json params = commandParams(request.command());
    const Json password = params.value("password", Json(""));
    // A password that is not text is never right.
    const bool bValidPassword =
        password.is_string() && passwordHelper->isPasswordValid(password.get_ref<const std::string&>());
    logger().info(LogType{"general"}, "loginAction execute bValidPassword:", bValidPassword);
    if (bValidPassword) {
        throttle->succeeded(address);
        const std::string token = TokenManager::instance().generate_token();
        request.add_to_Response(Json{{"Response", {{"token", token}, {"message", "Login successful"}}}});
    } else {
        throttle->failed(address);
        request.addError(std::string(wrongPasswordText));
    }
}

}  // namespace quorral
