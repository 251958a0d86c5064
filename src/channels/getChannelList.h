#pragma once
// "getChannelList" (WebSocket only): the stored channel definitions.
#include "dispatch/Action.h"

namespace quorral {

class wsChannelList : public Action {
public:
    wsChannelList();

    // "Response": each stored definition followed by "Channel": its name.
    void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quorral
