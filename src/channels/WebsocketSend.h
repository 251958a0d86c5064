#pragma once
// The subscriber sets of the WebSocket channels and the delivery of a
// channel's messages to them.
#include "channels/sendInterface.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quorral {

// One admitted WebSocket client, as the channels see it.
class WsClient {
public:
    virtual ~WsClient() = default;
    // Queues one message; never blocks. A client with too much waiting
    // for it is dropped instead.
    virtual void send(std::shared_ptr<const std::string> data, bool binary = false) = 0;
};

class WebsocketSend : public sendToChannelInterface {
public:
    void send(std::shared_ptr<const std::string> text, const std::string& channel) override;
    bool isEmpty(const std::string& channel) const override;

    // Makes sure the channel has a (possibly empty) subscriber set.
    void ensureChannel(const std::string& channel);
    bool hasChannel(const std::string& channel) const;
    void subscribe(const std::string& channel, const std::shared_ptr<WsClient>& client);
    void unsubscribeAll(const std::shared_ptr<WsClient>& client);
    void removeChannel(const std::string& channel);
    // Every client subscribed to at least one channel, once each.
    std::vector<std::shared_ptr<WsClient>> allSubscribers() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::shared_ptr<WsClient>>> channelClients;
};

}  // namespace quorral
