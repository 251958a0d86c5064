/*
 * Answers with the version text from the program's constants and requires no token, so a client
 * can ask for it before it has one.
 */
#include "requestActions/getVersion.h"

#include "dispatch/Request.h"
#include "constants.h"
#include "logger.h"

namespace quorral {

getVersion::getVersion() : Action("requestActions.getVersion.getVersion") {
    name = "getVersion";
    setTokenRequire(EtokenRequireLevel::NeverRequire);
}

void getVersion::execute(Request& request, const ActionArgs&) {
    logger().info(LogType{"general"}, "getVersion execute");
    request.add_to_Response(Json{{"Response", {{"version", constants().quorralVersion}}}});
}

}  // namespace quorral
