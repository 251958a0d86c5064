#pragma once
// "login": checks the UI password and hands out a new login token.
#include "dispatch/Action.h"

#include <memory>
#include <string_view>

namespace quorral {

class PasswordHelper;
class LoginThrottle;

class loginAction : public Action {
public:
    explicit loginAction(std::shared_ptr<PasswordHelper> passwordHelper,
                         std::shared_ptr<LoginThrottle> throttle = nullptr);

    // "Params"."password" (the empty text when absent). Right: "Response"
    // {"token": <new token>, "message": "Login successful"}; wrong, or not
    // text: the error "Wrong password" and no token. An address that must
    // wait after repeated failures (LoginThrottle) gets the error
    // "Too many failed logins, try again in <n> s" and its password is not
    // looked at.
    void execute(Request& request, const ActionArgs& args) override;

    static constexpr std::string_view wrongPasswordText = "Wrong password";
    // The start of the answer to an address that must wait.
    static constexpr std::string_view throttledText = "Too many failed logins, try again in ";

    const std::shared_ptr<PasswordHelper> passwordHelper;
    const std::shared_ptr<LoginThrottle> throttle;
};

}  // namespace quorral
