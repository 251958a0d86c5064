#pragma once
// "setNewPassword": changes the UI password, ends every login token and
// hands the caller a fresh one (top-level "token").
#include "dispatch/Action.h"

#include <memory>

namespace quorral {

class EventManager;
class PasswordHelper;

class setNewPasswordAction : public Action {
public:
    setNewPasswordAction(std::shared_ptr<PasswordHelper> passwordHelper, EventManager& eventManager);
    void execute(Request& request, const ActionArgs& args) override;

    const std::shared_ptr<PasswordHelper> passwordHelper;
    EventManager& eventManager;
};

}  // namespace quorral
