/*
 * Keeps one set of shared client pointers per channel name, with every method locking the same
 * mutex. Subscribing creates a missing channel, while sending to an unknown one does nothing.
 */
#include "channels/WebsocketSend.h"

namespace quorral {

void WebsocketSend::send(std::shared_ptr<const std::string> text, const std::string& channel) {
    std::vector<std::shared_ptr<WsClient>> receivers;
    {
        std::lock_guard lock(mutex_);
        const auto found = channelClients.find(channel);
        if (found == channelClients.end()) return;
        receivers.assign(found->second.begin(), found->second.end());
    }
    // Runs after the lock is released, so a client's send may call back into this object without
    // deadlocking. The copied pointers keep receivers alive, and one unsubscribed meanwhile still
    // gets this message.
    for (const auto& client : receivers) client->send(text);
}

bool WebsocketSend::isEmpty(const std::string& channel) const {
    std::lock_guard lock(mutex_);
    const auto found = channelClients.find(channel);
    return found == channelClients.end() || found->second.empty();
}

void WebsocketSend::ensureChannel(const std::string& channel) {
    std::lock_guard lock(mutex_);
    // Inserts an empty set only if the name is missing; existing subscribers stay.
    channelClients[channel];
}

bool WebsocketSend::hasChannel(const std::string& channel) const {
    std::lock_guard lock(mutex_);
    return channelClients.contains(channel);
}

void WebsocketSend::subscribe(const std::string& channel, const std::shared_ptr<WsClient>& client) {
    std::lock_guard lock(mutex_);
    channelClients[channel].insert(client);
}

void WebsocketSend::unsubscribeAll(const std::shared_ptr<WsClient>& client) {
    std::lock_guard lock(mutex_);
    // Emptied sets remain, so hasChannel still returns true where isEmpty now does too.
    for (auto& [name, clients] : channelClients) clients.erase(client);
}

void WebsocketSend::removeChannel(const std::string& channel) {
    std::lock_guard lock(mutex_);
    channelClients.erase(channel);
}

std::vector<std::shared_ptr<WsClient>> WebsocketSend::allSubscribers() const {
    std::lock_guard lock(mutex_);
    // Merges overlaps: channels holding {A, B} and {B, C} yield three clients, not four.
    std::set<std::shared_ptr<WsClient>> all;
    for (const auto& [name, clients] : channelClients) all.insert(clients.begin(), clients.end());
    return {all.begin(), all.end()};
}

void WebsocketSend::clear() {
    std::lock_guard lock(mutex_);
    channelClients.clear();
}

}  // namespace quorral
