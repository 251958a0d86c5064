/*
 * Moves a WebSocket client out of its current channels into the requested one, falling back to
 * "main" with an error on the request.
 */
#include "channels/subscribeChannel.h"

#include "dispatch/Request.h"
#include "channels/Ludsockets.h"
#include "logger.h"
#include "requestActions/channelParam.h"

namespace quorral {

subscribeWS::subscribeWS(std::shared_ptr<LudSocket> ludSocket)
    : Action("requestActions.subscribeChannel.subscribeWS"), ludSocket_(std::move(ludSocket)) {
    name = "subscribeChannel";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    setWsOnly(true);
}

void subscribeWS::execute(Request& request, const ActionArgs& args) {
    const auto channel = channelParam(request, "channel");
    if (!channel) return;
    // The pointer form of any_cast yields null on a type mismatch instead of throwing, so a
    // missing websocket and an empty pointer end in the same error.
    const auto* client = std::any_cast<std::shared_ptr<WsClient>>(&args.websocket);
    if (client == nullptr || !*client) throw std::runtime_error("no websocket in WS only action");
    // Runs before the lookup, so an unknown channel name also costs the client its old
    // subscriptions.
    ludSocket_->unsubsribeAll(*client);
    if (ludSocket_->hasChannel(*channel)) {
        ludSocket_->subscribe(*channel, *client);
    } else {
        ludSocket_->subscribe("main", *client);
        request.addError("The channel doesn't exist. Subscribing to the 'main' channel.");
    }
}

}  // namespace quorral
