#pragma once
// The HTTP API server. Each connection carries one request and is closed
// after the reply (HTTP/1.0, no Content-Length). An event loop accepts
// clients, reads their requests and writes the answers; complete POSTs are
// handed to serving threads, so clients that send slowly or not at all
// hold no thread:
// - POST (any path): the body is a JSON command, or a URL-encoded form whose
//   first non-empty field "payload" holds one. The command runs through the
//   dispatcher; the reply is its JSON envelope or a file streamed chunk by
//   chunk. Any failure of the handler answers 500 with no body.
// - OPTIONS (any path): 200 with the three CORS headers.
// - anything else: 501.
// TLS is used when both "cert.pem" and "key.pem" exist in the certificate
// folder ("certificates" in the working directory).
// The accept loops, the connection registry, the budgets, the serving
// threads ("api-loop", "api-serve") and TLS are the HTTP server core's
// (httpServerCore.h); this unit is the API's framing and handler.
#include "UserInterface/serverTls.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace quorral {

class InterpretInterface;

class ClientCommunication {
public:
    // Bounds on what clients may hold of the server.
    static constexpr std::uint64_t maxBodyBytes = 64ull * 1024 * 1024;
    static constexpr std::chrono::seconds requestTimeout{30};
    static constexpr std::size_t maxConnections = 256;
    static constexpr std::size_t maxOpenConnections = 16384;
    static constexpr std::size_t bodyBudgetBytes = 160u * 1024 * 1024;
    static constexpr std::size_t replyBudgetBytes = 128u * 1024 * 1024;
    static constexpr std::size_t maxReplyWaiters = 4;
    // How often a streamed file with no new chunk is looked at again.
    static constexpr std::chrono::seconds fileWaitInterval{2};

    struct Options {
        std::string address = "0.0.0.0";
        std::filesystem::path certificateFolder = "certificates";
        // A larger body is refused (500) without reading it.
        std::uint64_t maxBodyBytes = ClientCommunication::maxBodyBytes;
        // A client that has not sent its whole request (TLS handshake
        // included) within this time is dropped; so is one that does not
        // take a write of the answer within it.
        std::chrono::milliseconds requestTimeout = ClientCommunication::requestTimeout;
        // Requests served at once (serving threads); further complete
        // requests wait their turn.
        std::size_t maxConnections = ClientCommunication::maxConnections;
        // Connections open at once, most of them waiting for their request
        // (also bounded by the descriptors of the process); further
        // clients wait in the backlog.
        std::size_t maxOpenConnections = ClientCommunication::maxOpenConnections;
        // Bytes that bodies and what is read from them may take at once
        // (a body's share: its length and up to 16 times it for its values);
        // a body whose share does not fit waits before it is read. One client
        // holds at most a quarter of it (or one body of any share): its
        // further bodies wait, while other clients' bodies are read.
        std::size_t bodyBudgetBytes = ClientCommunication::bodyBudgetBytes;
        // Bytes of answers that may wait at once for clients that read them
        // slowly (an answer the socket takes at once needs none; a larger
        // one takes its size, at most all of it). A serving thread whose
        // answer does not fit waits for room up to requestTimeout, then drops
        // the connection; beyond maxReplyWaiters such threads, the connection
        // is dropped at once.
        std::size_t replyBudgetBytes = ClientCommunication::replyBudgetBytes;
        std::size_t maxReplyWaiters = ClientCommunication::maxReplyWaiters;
        // Threads of the event loop that reads requests and writes answers.
        std::size_t loopThreads = 2;
    };

    ClientCommunication(int port, InterpretInterface& interepretInterface);
    ~ClientCommunication();
    ClientCommunication(const ClientCommunication&) = delete;
    ClientCommunication& operator=(const ClientCommunication&) = delete;

    // Starts serving on the constructed port on every IPv4 interface and
    // returns; a failure to start is logged.
    void initialize();

    // Binds, listens and starts serving on a thread of its own; returns
    // the port bound (useful with port 0). Throws when the port cannot be
    // bound, and TlsSetupError (with the cause) when the TLS files cannot be
    // loaded.
    std::uint16_t start(std::uint16_t port, const Options& options);
    std::uint16_t start(std::uint16_t port) { return start(port, Options{}); }

    // Stops accepting, ends open connections and waits for their threads.
    void stop();

    const int port;

private:
    struct Server;
    InterpretInterface& interpret_interface;
    std::unique_ptr<Server> server;
};

}  // namespace quorral
