/*
 * Answers a WebSocket request for the stored channels, building the reply from the websocket
 * configuration.
 */
#include "channels/getChannelList.h"

#include "dispatch/Request.h"
#include "config.h"
#include "requestActions/namedDefinitions.h"

namespace quorral {

wsChannelList::wsChannelList() : Action("requestActions.getChannelList.wsChannelList") {
    name = "getChannelList";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    setWsOnly(true);
}

void wsChannelList::execute(Request& request, const ActionArgs&) {
    // The configuration is read on each call, so nothing is cached in the action.
    request.setResponseMember("Response", namedDefinitions(config().getWebsocket(), "Channel", false));
}

}  // namespace quorral
