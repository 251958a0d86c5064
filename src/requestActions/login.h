#pragma once
// "login": checks the UI password and hands out a new login token.
#include "requestActions/Action.h"

#include <memory>

namespace quorral {

class PasswordHelper;

class loginAction : public Action {
public:
    explicit loginAction(std::shared_ptr<PasswordHelper> passwordHelper);

    // "Params"."password" (the empty text when absent). Right: "Response"
    // {"token": <new token>, "message": "Login successful"}; wrong, or not
    // text: the error "Wrong password" and no token.
    void execute(Request& request, const ActionArgs& args) override;

    const std::shared_ptr<PasswordHelper> passwordHelper;
};

}  // namespace quorral
