/*
 * Answers each request with what config() holds at that moment, and registers the command under
 * the token level NeverRequire.
 */
#include "requestActions/getConfig.h"

#include "dispatch/Request.h"
#include "config.h"

namespace quorral {

getConfigAction::getConfigAction() : Action("requestActions.getConfig.getConfigAction") {
    name = "getConfig";
    setTokenRequire(EtokenRequireLevel::NeverRequire);
}

void getConfigAction::execute(Request& request, const ActionArgs&) {
    request.setResponseMember("Response", config().configData());
}

}  // namespace quorral
