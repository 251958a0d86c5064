#pragma once
// The web UI's HTTP(S) server: listens on every IPv4 interface and serves
// each connection on a thread of its own, up to a bound; a client beyond it
// gets 503. A connection carries requests one after another (keep-alive)
// until the client closes it, stays idle too long or sends too many.
// Request heads and bodies are bounded; a request that breaks a bound or
// is malformed ends its connection.
#include "UserInterface/webui/WebMessage.h"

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
#include <thread>

namespace quorral {

class WebServer {
public:
    using Handler = std::function<WebReply(const WebRequest&)>;

    struct Options {
        // Connections served at once.
        std::size_t maxConnections = 64;
        // The longest request body (a command posted to the API).
        std::uint64_t maxBodyBytes = 16ull * 1024 * 1024;
        // How long a client may take for one request, or to take a reply.
        std::chrono::milliseconds ioTimeout{60000};
        // How long a kept-alive connection waits for its next request.
        std::chrono::milliseconds keepAliveTimeout{5000};
        // Requests on one connection.
        unsigned maxRequestsPerConnection = 100;
        // With a folder: TLS with its cert.pem and key.pem.
        std::optional<std::filesystem::path> certificateFolder;
    };

    explicit WebServer(Handler handler);
    // stop().
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Loads the certificate (TlsSetupError), binds 0.0.0.0:port (throws
    // when taken) and starts the accepting thread; returns the port bound.
    std::uint16_t start(std::uint16_t port, Options options);

    // Stops accepting and waits up to stopGrace for open connections to end.
    void stop();

    static constexpr std::chrono::seconds stopGrace{3};

    struct State;

private:
    static void acceptLoop(const std::shared_ptr<State>& state);

    Handler handler_;
    std::shared_ptr<State> state_;
    std::thread acceptThread_;
};

}  // namespace quorral
