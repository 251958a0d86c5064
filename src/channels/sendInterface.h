#pragma once
// Where a channel broker delivers the replies of its periodic commands: the
// WebSocket subscribers of a channel, or an MQTT topic.
#include <memory>
#include <string>

namespace quorral {

class sendToChannelInterface {
public:
    virtual ~sendToChannelInterface() = default;
    // Delivers one reply text to the channel. The text is shared by every
    // receiver; never blocks on a slow receiver.
    virtual void send(std::shared_ptr<const std::string> text, const std::string& channel) = 0;
    // Whether nobody would receive a message of the channel now (its ticks
    // are then skipped).
    virtual bool isEmpty(const std::string& channel) const = 0;
};

}  // namespace quorral
