#pragma once
// "subscribeChannel" (WebSocket only): moves the client into one channel.
#include "dispatch/Action.h"

#include <memory>

namespace quorral {

class LudSocket;

class subscribeWS : public Action {
public:
    explicit subscribeWS(std::shared_ptr<LudSocket> ludSocket);

    // "Params"."channel": the client leaves every channel and joins that
    // one. A channel without a subscriber set: the client joins "main" and
    // gets the error "The channel doesn't exist. Subscribing to the 'main'
    // channel.".
    void execute(Request& request, const ActionArgs& args) override;

private:
    std::shared_ptr<LudSocket> ludSocket_;
};

}  // namespace quorral
