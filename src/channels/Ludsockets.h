#pragma once
// The WebSocket server: admits clients through the login handshake, runs
// their commands through the same dispatcher as the HTTP API, runs their
// channel set-ups, and delivers channel messages and broadcasts to the
// subscribed clients. Everything runs on its own loop (asyncloop, thread
// "ws-loop"); commands, the update checks of newly admitted clients and the
// channels' periodic commands run beside it ("ws-command", "ws-update",
// "ws-channel"), so that one waiting on an instrument or the update server
// holds up no other client and no other channel.
//
// Asynchronous style: C++20 coroutines on the one loop. A connection is a
// sequence (the handshake, then one message after another, each awaited to
// its end, a streamed file included), which reads as a coroutine; the HTTP
// servers are written as callbacks instead (httpServerCore.h), as their
// answers cross threads.
#include "channels/ChannelBroker.h"
#include "channels/WebsocketSend.h"
#include "channels/wsConnection.h"

// Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace quorral {

class LudSocket : public ChannelBroker, public std::enable_shared_from_this<LudSocket> {
public:
    static constexpr int webSocketMaxClients = 20;

    struct Options {
        // TLS when both cert.pem and key.pem lie in it.
        std::filesystem::path certificateFolder = "certificates";
        bool alwaysToken = true;
        WsLimits limits;
    };

    LudSocket(InterpretInterface& dispatcher, Options options);
    explicit LudSocket(InterpretInterface& dispatcher);
    ~LudSocket() override;

    // Listens on every IPv4 interface at `port`, restores the stored
    // channels, appends the WebSocket-only channel actions to the
    // dispatcher's table and serves. Throws when the port cannot be bound.
    // Returns the bound port (`port` 0: a free one).
    std::uint16_t start(std::uint16_t port);
    // Closes every connection and stops the loop. Safe to call twice.
    void stop();

    int connectedClientsCount() const { return connectedClients_.load(); }

    // Subscriptions.
    void subscribe(const std::string& channel, const std::shared_ptr<WsClient>& client);
    void unsubsribeAll(const std::shared_ptr<WsClient>& client);
    bool hasChannel(const std::string& channel) const { return wsSender->hasChannel(channel); }
    // As the broker does, and makes sure the channel has a subscriber set.
    void parseChannelConfig(const Json& channelConfig, const std::string& channel) override;
    // Removes the subscriber set, the stored definition and the tasks, then
    // rewrites the store; false when no such channel is stored.
    bool deleteChannel(const std::string& channel);

    // A message (object or text) to one channel's subscribers.
    void sendToChannel(const Json& message, const std::string& channel);
    // A message (object or text) to every client subscribed to a channel;
    // throws std::invalid_argument("Wrong websocket send type <type>") for
    // anything else.
    void sendAll(const Json& message);
    void reload_ui();
    void send_token_invalid();

    const std::shared_ptr<WebsocketSend> wsSender = std::make_shared<WebsocketSend>();

protected:
    void storeChannel(const Json& channelConfig, const std::string& channel) override;

private:
    boost::asio::awaitable<void> acceptLoop();
    boost::asio::awaitable<void> websocket_handler(std::shared_ptr<WsConnection> connection);
    // true: admitted (the slot is taken).
    boost::asio::awaitable<bool> handshake(const std::shared_ptr<WsConnection>& connection);
    // Coroutines take named values only (see WsConnection).
    boost::asio::awaitable<void> handleMessage(const WsMessage& message,
                                               const std::shared_ptr<WsConnection>& connection);
    boost::asio::awaitable<void> streamFile(const std::shared_ptr<class Request>& request,
                                            const std::shared_ptr<WsConnection>& connection);
    // Runs "checkUpdate" for a newly admitted client and sends it the reply;
    // false when the connection ended meanwhile.
    boost::asio::awaitable<bool> pushUpdateCheck(const std::shared_ptr<WsConnection>& connection);
    // The log line of a connection whose reading or writing ended.
    static void logEnd(const WsConnection& connection, const boost::system::system_error& e);
    // On the command threads.
    boost::asio::awaitable<void> dispatchOffLoop(Request& request, const std::shared_ptr<WsClient>& client);
    boost::asio::awaitable<void> dispatchOn(boost::asio::thread_pool& pool, Request& request,
                                            const std::shared_ptr<WsClient>& client);
    boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration duration);
    void restoreChannels();
    void appendActions();
    bool reserveSlot();
    void onClientDisconnect(const std::shared_ptr<WsConnection>& connection);

    Options options_;
    std::atomic<int> connectedClients_{0};
    std::set<std::shared_ptr<WsConnection>> clients;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::unique_ptr<boost::asio::thread_pool> commandPool_;
    // The update check pushed to newly admitted clients.
    std::unique_ptr<boost::asio::thread_pool> updatePool_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::atomic<bool> stopped_{false};
    // Declared last: stopped and destroyed first.
    std::unique_ptr<AsyncLoop> asyncloop;
};

}  // namespace quorral
