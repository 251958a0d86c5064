/*
 * Removes a stored channel on a WebSocket request: the constructor sets name and access level, and
 * execute hands the channel to the shared LudSocket.
 */
#include "channels/deleteChannel.h"

#include "dispatch/Request.h"
#include "channels/Ludsockets.h"
#include "requestActions/channelParam.h"

namespace quorral {

deleteWSChannel::deleteWSChannel(std::shared_ptr<LudSocket> ludSocket)
    : Action("requestActions.deleteChannel.deleteWSChannel"), ludSocket_(std::move(ludSocket)) {
    name = "deleteChannel";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    setWsOnly(true);
}

void deleteWSChannel::execute(Request& request, const ActionArgs&) {
    const auto channel = channelParam(request, "channel");
    // Without a channel value the request ends here, before the LudSocket is touched; a false
    // result below becomes an error instead.
    if (!channel) return;
    if (!ludSocket_->deleteChannel(*channel)) {
        request.addError("Error delete channel");
        return;
    }
    request.add_to_Response(Json{{"Response", {{"message", "The channel has been deleted successfully"}}}});
}

}  // namespace quorral
