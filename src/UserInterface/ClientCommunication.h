#pragma once
// The HTTP API server. Each connection carries one request and is closed
// after the reply (HTTP/1.0, no Content-Length):
// - POST (any path): the body is a JSON command, or a URL-encoded form whose
//   first non-empty field "payload" holds one. The command runs through the
//   dispatcher; the reply is its JSON envelope or a file streamed chunk by
//   chunk. Any failure of the handler answers 500 with no body.
// - OPTIONS (any path): 200 with the three CORS headers.
// - anything else: 501.
// TLS is used when both "cert.pem" and "key.pem" exist in the certificate
// folder ("certificates" in the working directory).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quorral {

class InterpretInterface;

class ClientCommunication {
public:
    // Bounds on what one client may hold of the server.
    static constexpr std::uint64_t maxBodyBytes = 64ull * 1024 * 1024;
    static constexpr std::chrono::seconds requestTimeout{30};
    static constexpr std::size_t maxConnections = 256;
    // How long a thread that served a connection waits for the next one.
    static constexpr std::chrono::seconds idleThreadLifetime{60};
    // How often a streamed file with no new chunk is looked at again.
    static constexpr std::chrono::seconds fileWaitInterval{2};

    struct Options {
        std::string address = "0.0.0.0";
        std::filesystem::path certificateFolder = "certificates";
        // A larger body is refused (500) without reading it.
        std::uint64_t maxBodyBytes = ClientCommunication::maxBodyBytes;
        // A client that has not sent its whole request (TLS handshake
        // included) within this time is dropped.
        std::chrono::milliseconds requestTimeout = ClientCommunication::requestTimeout;
        // Connections served at once; further clients wait in the backlog.
        std::size_t maxConnections = ClientCommunication::maxConnections;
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
    // bound or the TLS files cannot be loaded.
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
