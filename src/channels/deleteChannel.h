#pragma once
// "deleteChannel" (WebSocket only): removes a stored channel.
#include "dispatch/Action.h"

#include <memory>

namespace quorral {

class LudSocket;

class deleteWSChannel : public Action {
public:
    explicit deleteWSChannel(std::shared_ptr<LudSocket> ludSocket);

    // "Params"."channel": its subscribers (who are not told), definition and
    // periodic commands go. "Error delete channel" when none is stored.
    void execute(Request& request, const ActionArgs& args) override;

private:
    std::shared_ptr<LudSocket> ludSocket_;
};

}  // namespace quorral
