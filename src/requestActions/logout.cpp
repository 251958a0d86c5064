/*
 * Ends a login by removing the command's token from the shared TokenManager; one call both removes
 * it and tells whether it was there, so repeating a logout with the same token gives the error.
 */
#include "requestActions/logout.h"

#include "dispatch/ClientCommand.h"
#include "dispatch/Request.h"
#include "dispatch/TokenManager.h"

namespace quorral {

logoutAction::logoutAction() : Action("requestActions.logout.logoutAction") {
    name = "logout";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void logoutAction::execute(Request& request, const ActionArgs&) {
    if (!TokenManager::instance().removeIfActive(commandToken(request.command()))) request.addError("Token not active");
}

}  // namespace quorral
