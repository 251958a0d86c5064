#pragma once
// "logout": ends the login token named by the command's "token".
#include "dispatch/Action.h"

namespace quorral {

class logoutAction : public Action {
public:
    logoutAction();

    // Removes the token when the table holds it; otherwise the error
    // "Token not active".
    void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quorral
