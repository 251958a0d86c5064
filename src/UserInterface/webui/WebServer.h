#pragma once
// The web UI's HTTP(S) server on every IPv4 interface. An event loop accepts
// clients, does the TLS handshake, reads each request's head and body and
// writes the answers; only complete requests go to the serving threads, so
// clients that send slowly or nothing hold no thread. A connection carries
// requests one after another (keep-alive) until the client closes it, stays
// idle too long or has sent the most requests one connection may carry.
// Each client address may hold only a few connections, so one client cannot
// take the connections of all others. A request that breaks a bound or is
// malformed gets an error page and ends its connection. A small file goes
// out in one write with its head, a larger one as it is read, and a body
// made while it goes out (the forward's) in pieces as it comes, within its
// window (WebMessage.h).
// The accept loops, the connection registry, the budgets, the serving
// threads ("ui-loop", "ui-serve") and TLS are the HTTP server core's
// (httpServerCore.h); this unit is the web UI's framing.
#include "UserInterface/webui/WebMessage.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace quorral {

class WebServer {
public:
    using Handler = std::function<WebReply(const WebRequest&)>;
    // Answers on the event loop, without a serving thread, the requests it
    // can answer at once and without waiting (static files, pages that wait
    // for nothing outside the program); none for the rest, which go to the
    // serving threads.
    using LoopHandler = std::function<std::optional<WebReply>(const WebRequest&)>;

    struct Options {
        // Requests served at once (serving threads); further complete
        // requests wait their turn.
        std::size_t maxConnections = 64;
        // Connections open at once (fewer when the process has too few
        // descriptors); further clients wait in the listen backlog.
        std::size_t maxOpenConnections = 2048;
        // Connections open at once from one client address; a further one
        // is answered 503 and closed.
        std::size_t maxConnectionsPerClient = 16;
        // The longest request body (a command posted to the API).
        std::uint64_t maxBodyBytes = 16ull * 1024 * 1024;
        // Bytes that request bodies may take at once; a body whose share does
        // not fit waits before it is read (its deadline runs on). One client
        // address holds at most a quarter of it (or one body of any size):
        // its further bodies wait, while other addresses' bodies are read.
        std::size_t bodyBudgetBytes = 64u * 1024 * 1024;
        // Bytes of answers that may wait at once for clients that read them
        // slowly (files are read as they are sent and take none; a body made
        // while it goes out takes its window while it streams). A serving
        // thread whose answer does not fit waits for room up to ioTimeout,
        // then drops the connection.
        std::size_t replyBudgetBytes = 128u * 1024 * 1024;
        // From the connection's start (TLS handshake included) to the end of
        // its first request's head.
        std::chrono::milliseconds headerTimeout{10000};
        // For a request's body after its head, and for each answer to be
        // taken by the client.
        std::chrono::milliseconds ioTimeout{60000};
        // How long a kept-alive connection waits for its next request's head.
        std::chrono::milliseconds keepAliveTimeout{5000};
        // Requests on one connection.
        unsigned maxRequestsPerConnection = 100;
        // Threads of the event loop: one for each of the six connections a
        // browser opens to one host, so that a page's files are served side
        // by side and a page rendered on the loop holds up no other file.
        std::size_t loopThreads = 6;
        // With a folder: TLS with its cert.pem and key.pem.
        std::optional<std::filesystem::path> certificateFolder;
    };

    explicit WebServer(Handler handler, LoopHandler onLoop = {});
    // stop().
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Loads the certificate (TlsSetupError), binds 0.0.0.0:port (throws
    // when taken) and starts serving; returns the port bound.
    std::uint16_t start(std::uint16_t port, Options options);

    // Stops accepting, ends the open connections and waits for the requests
    // being served.
    void stop();

    struct State;

private:
    Handler handler_;
    LoopHandler onLoop_;
    std::unique_ptr<State> state_;
};

}  // namespace quorral
