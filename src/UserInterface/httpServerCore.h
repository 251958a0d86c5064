#pragma once
// The skeleton that the gateway's two HTTP servers (the API and the web UI)
// share: the listening socket and its event loops, the registry of open
// connections with its bound, the byte budgets of request bodies and of
// answers waiting for slow readers, the serving threads and the TLS context.
// What a server adds is its framing (how a request is read and answered,
// when a connection ends) and its handler, in a session class derived from
// HttpSession.
//
// Asynchronous style: completion callbacks on the loop that took the
// client, one loop thread per connection, so a session needs no strand; a
// complete request is handed to a serving thread, which may write its
// answer straight to the socket (writeAtOnce) when the loop has nothing
// pending on it. Callbacks rather than coroutines because an answer crosses
// threads: it is made on a serving thread and finished on the loop, which a
// coroutine of the loop could only await through a hand-over of its own.
// (The WebSocket server, whose connections read and answer one message
// after another on its one loop, is written as coroutines.)
//
// Threads: "<name>-loop" (the loops), "<name>-serve" (the serving threads).
// A handler that throws on a loop ends only its own connection; one that
// throws on a serving thread is logged and the thread serves on.
#include "UserInterface/acceptLoops.h"
#include "UserInterface/byteBudget.h"
#include "UserInterface/connectionThreads.h"
#include "UserInterface/httpRequestParser.h"
#include "UserInterface/loopShare.h"
#include "UserInterface/openConnections.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorral {

class HttpServerCore;

// One client from its first byte to the close. Everything but the serving
// of a complete request runs on the loop thread that took the client.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    using Clock = std::chrono::steady_clock;

    // `headerLimit`: the most bytes of a request head; `firstTimeout`: from
    // the connection's start (TLS handshake included) to its first request.
    HttpSession(HttpServerCore& core, boost::asio::ip::tcp::socket socket, std::size_t headerLimit,
                std::chrono::milliseconds firstTimeout);
    // Gives back the reply budget's share, leaves the registry and lets the
    // loops accept again.
    virtual ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // On the loop, once the session is registered: the TLS handshake (when
    // over TLS), then begin(), within the first time-out (or the connection
    // is dropped).
    void start();

    // Ends the connection from any thread: the server is stopping. Writes
    // waited for on a serving thread fail at once.
    void abort();

    const std::string& peerAddress() const { return peer; }

protected:
    // The handshake is done: the first request is read from here.
    virtual void begin(Clock::time_point deadline) = 0;

    template <class Self>
    std::shared_ptr<Self> self() {
        return std::static_pointer_cast<Self>(shared_from_this());
    }

    template <class Operation>
    void withStream(Operation operation) {
        if (tlsStream) operation(*tlsStream);
        else operation(tcp);
    }

    // Ends the connection after the last answer: TLS's close (within
    // `tlsTimeout`), then the end of the sending side. What the client
    // still sends is read and dropped until it closes its side (for at most
    // lingerTimeout), so that a close with bytes unread, which the system
    // turns into a reset, never destroys answers already sent: always when
    // `linger` (requests may still be on their way: the connection ended
    // before the client's last request, or under one not read whole),
    // else when bytes have come that were not read.
    void close(std::chrono::milliseconds tlsTimeout, bool linger = false);

    // From a serving thread, while the loop has nothing pending on the
    // socket (plain TCP only): sends what the socket takes without waiting
    // and ends the connection as close() does when all is out. Returns
    // false with what is left in `pieces` when the socket is full; true when
    // done, the client is gone or the server stops.
    bool writeAtOnce(std::vector<std::string>& pieces);

    // On the loop, once a request's head is read and accepted and its body
    // may be read: `next` reads it. When the client waits for leave to send
    // it (an HTTP/1.1 head with "Expect: 100-continue" and nothing of the
    // body come yet), "100 Continue" goes out first, by `deadline`; `next`
    // runs once it is out.
    void continueToBody(Clock::time_point deadline, std::function<void()> next);

    // Marks that bytes after the request being served had come (pipelined
    // requests); close() reads and drops what follows them.
    void bytesAfterRequest(bool unread) { unreadAfterRequest_ = unreadAfterRequest_ || unread; }

    // On the loop, or under the write lock while the loop has nothing
    // pending on the socket (plain TCP only): sends what the socket takes of
    // `buffers` without waiting. Returns the bytes sent, fewer than all when
    // the socket is full; sets `ec` when the client is gone.
    std::size_t sendNow(std::span<const boost::asio::const_buffer> buffers, boost::system::error_code& ec);

    // Whether abort() came.
    bool aborting();

    HttpServerCore& core;
    boost::beast::tcp_stream tcp;
    std::optional<boost::asio::ssl::stream<boost::beast::tcp_stream&>> tlsStream;
    std::string peer;
    boost::beast::flat_buffer buffer;
    std::optional<HttpRequestParser> parser;
    // The request body's share of the body budget, while it is read and served.
    LoopShare bodyShare;
    // The reply budget's share held while an answer waits for its client.
    std::atomic<std::size_t> replyShare{0};
    BudgetWait replyWait;

    // Writes a serving thread waits for, and the abort that calls them off.
    std::mutex writeMutex;
    std::condition_variable writeDone;
    bool aborted = false;  // under writeMutex

private:
    // After the end of the sending side: drops what the client sends until
    // it closes, the linger time is over or the connection breaks.
    void linger(Clock::time_point until);
    void endSending(bool linger);
    // Bytes have come that no request read: in the read buffer, after the
    // request served, or waiting in the system.
    bool unreadInput();

    const std::chrono::milliseconds firstTimeout_;
    bool unreadAfterRequest_ = false;
};

// How long a connection ended by the server may go on reading what its
// client still sends.
inline constexpr std::chrono::seconds lingerTimeout{5};

class HttpServerCore {
public:
    struct Limits {
        // Requests served at once (serving threads).
        std::size_t servingThreads = 64;
        // Connections open at once (fewer when the process has too few
        // descriptors); further clients wait in the listen backlog.
        std::size_t maxOpenConnections = 2048;
        // Bytes of request bodies being read at once, a quarter of it per
        // client address (byteBudget.h).
        std::size_t bodyBudgetBytes = 64u * 1024 * 1024;
        // Bytes of answers waiting for slow readers.
        std::size_t replyBudgetBytes = 128u * 1024 * 1024;
        std::size_t loopThreads = 2;
    };
    // Makes the session of a client just taken (on its loop), or none when
    // the server answers it otherwise.
    using MakeSession = std::function<std::shared_ptr<HttpSession>(boost::asio::ip::tcp::socket)>;

    // `name` names the threads ("api": "api-loop", "api-serve").
    HttpServerCore(std::string name, Limits limits);
    // stop().
    ~HttpServerCore();
    HttpServerCore(const HttpServerCore&) = delete;
    HttpServerCore& operator=(const HttpServerCore&) = delete;

    // Binds address:port and listens (a client that sends nothing is
    // deferred up to `deferAccept`); returns the port bound. Throws when it
    // cannot be bound.
    std::uint16_t listen(const std::string& address, std::uint16_t port, std::chrono::milliseconds deferAccept);
    // Speaks TLS with cert.pem and key.pem of `folder` (serverTls.h);
    // throws TlsSetupError.
    void useTls(const std::filesystem::path& folder);
    bool tls() const { return tls_.has_value(); }
    // Starts the serving threads and the loops.
    void start(MakeSession make);
    // Stops accepting, ends the open connections and waits for the serving
    // threads; the sessions still held go with the loops. Safe to call twice.
    void stop();
    bool stopped() const { return connections_.stopped(); }

    // Runs `job` on a serving thread (dropped once the server stops).
    void serve(ConnectionThreads::Job job);

    ByteBudget bodyBudget;
    ByteBudget replyBudget;

private:
    friend class HttpSession;

    // Sessions leave the registry when they are destroyed, which may be as
    // late as the destruction of the members below: declared first.
    OpenConnections<HttpSession> connections_;
    const std::string name_;
    const Limits limits_;
    std::size_t maxOpen_ = 0;
    AcceptLoops loops_;
    std::optional<boost::asio::ssl::context> tls_;
    // Declared last, so its threads are joined before the rest goes.
    std::optional<ConnectionThreads> threads_;
};

// The core's limits from a server's options that carry them under the
// same names (maxConnections: the serving threads).
template <class ServerOptions>
HttpServerCore::Limits coreLimits(const ServerOptions& options) {
    HttpServerCore::Limits limits;
    limits.servingThreads = options.maxConnections;
    limits.maxOpenConnections = options.maxOpenConnections;
    limits.bodyBudgetBytes = options.bodyBudgetBytes;
    limits.replyBudgetBytes = options.replyBudgetBytes;
    limits.loopThreads = options.loopThreads;
    return limits;
}

}  // namespace quorral
