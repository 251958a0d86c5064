#pragma once
// One WebSocket connection of the server, plain or over TLS, bounded: a
// message over maxMessageBytes closes it (1009); a client that has more than
// maxPendingBytes waiting behind the message being written is dropped at
// once, so it never holds up the others; a client from which nothing arrives
// within the keep-alive time (it is pinged at half of it) is taken for gone
// and closed, and when a message of ours was still on its way to it then, it
// is one that does not read its messages and is dropped as such. A client
// dropped for not reading is logged once, with the warning "Dropping
// websocket client <address> that does not read its messages", and nothing
// else is logged as an error for it (droppedAsNonReader()).
// Everything but send() runs on the server's loop.
#include "channels/WebsocketSend.h"

// Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quorral {

struct WsMessage {
    std::string data;
    bool binary = false;
};

struct WsLimits {
    std::size_t maxMessageBytes = 1 << 20;
    std::size_t maxPendingBytes = 8 << 20;
    std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration keepAliveTimeout = std::chrono::seconds(30);
    // Messages received and not yet handled, and their bytes; reading
    // pauses beyond either.
    std::size_t maxWaitingMessages = 32;
    std::size_t maxWaitingBytes = 1 << 20;
};

class WsConnection : public WsClient {
public:
    std::string ip;
    unsigned short port = 0;

    // The TLS handshake (when over TLS) and the WebSocket upgrade. Starts
    // the handshake deadline: unless admit() runs before it passes, the
    // connection is dropped.
    virtual boost::asio::awaitable<void> accept() = 0;
    // The client is admitted: the handshake deadline ends, and from now on
    // the connection keeps reading ahead (so that the keep-alive sees the
    // client's answers while a message is handled or a file is sent).
    virtual void admit() = 0;
    // The next message; throws boost::system::system_error when the
    // connection ends (after the messages received before its end).
    virtual boost::asio::awaitable<WsMessage> read() = 0;
    // Writing and closing before the client is admitted (nothing queued).
    // Callers pass named values: temporaries inside a co_await expression
    // are destroyed twice by g++ 12.
    virtual boost::asio::awaitable<void> writeNow(const std::string& text) = 0;
    virtual boost::asio::awaitable<void> closeNow(std::uint16_t code, const std::string& reason) = 0;
    // Queues a message once fewer than half of maxPendingBytes wait behind
    // the one being written (a message of any size once nothing is left to
    // write), waiting without holding up the loop; with `untilWritten` also
    // until it has gone out. Throws the connection-closed error
    // (boost::system::system_error) once the connection has ended.
    virtual boost::asio::awaitable<void> write(std::shared_ptr<const std::string> data, bool binary,
                                               bool untilWritten) = 0;
    // Closes after what is queued has been written.
    virtual void closeQueued(std::uint16_t code, std::string reason) = 0;
    // The handler is done with the connection: messages not yet handled are
    // dropped and reading ahead stops; a queued close still goes out, any
    // other connection is closed at once.
    virtual void finish() = 0;
    // The close code and reason the client sent (1006 and "" without a
    // close frame).
    virtual std::uint16_t closeCode() const = 0;
    virtual std::string closeReason() const = 0;
    // Dropped because it does not read its messages (logged already).
    virtual bool droppedAsNonReader() const = 0;
};

// Whether a read or write failure means the connection has ended.
bool isConnectionEnd(const boost::system::error_code& ec);

// `tls` null: plain WebSocket.
std::shared_ptr<WsConnection> makeWsConnection(boost::asio::ip::tcp::socket socket,
                                               std::shared_ptr<boost::asio::ssl::context> tls,
                                               const WsLimits& limits);

}  // namespace quorral
