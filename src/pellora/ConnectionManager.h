#pragma once
// The transport of a cloud link: a TLS client that connects to the cloud
// service, hands each established connection to the data loop
// (`connection_success`), and connects again until it is closed. After a
// failed attempt it pauses reconnect_delay seconds, which doubles after
// each failure up to max_reconnect_delay and starts again at 5 after each
// connection that worked; a lost connection that worked is followed by a new
// attempt at once. A connection that ended within `shortConnection` of being
// made without having answered a request (a server that takes connections
// and drops them) counts as a failed attempt: the next one waits as after a
// failure, so such a server is not asked again and again.
//
// Each attempt: TCP within 10 s per resolved address; then a new TLS
// context with the library's defaults and its default trust store, the CA
// file (stationsCA.crt of the asset folder, read anew) added to the trust
// anchors, verification of the server's certificate and of the host name
// required (there is no way to switch them off), the host sent as server
// name; the handshake and every later receive and send within 45 s.
//
// Threads: all network work runs on the manager's own thread (the name
// lookup's helper thread, which the library starts from it, bears its name
// too). close_connection may come from any thread; it wakes a pause and ends
// the operation under way at once. The destructor closes the manager and
// waits for its thread; the owner never lets the manager go on that thread
// (the data loop holds no owner of it).
#include "pellora/TlsCloudStream.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorral {

class ConnectionManager {
public:
    struct Options {
        std::string host;
        int port = 8006;
        int reconnect_delay = 10;
        int max_reconnect_delay = 60;
        std::filesystem::path caFile;  // the CA file added to the trust anchors
        std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(10);
        std::chrono::steady_clock::duration ioTimeout = std::chrono::seconds(45);
        // A connection that ends sooner than this, before it answered a
        // request, counts as a failed attempt.
        std::chrono::steady_clock::duration shortConnection = std::chrono::seconds(10);
        // The pause after a failed attempt; empty: a wait that close_connection ends.
        std::function<void(std::chrono::seconds)> pause;
        // When not empty, the manager's thread holds this key while it runs
        // (exclusiveKeys.h): of the managers with one key, one runs at a time.
        std::string exclusiveKey;
        // The name of the manager's thread (at most 15 characters).
        std::string threadName = "cloud";
    };

    ConnectionManager(std::function<void()> connection_success, Options options);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Starts the manager's thread (once); returns at once.
    void start_connection();
    // Stops the manager: no further attempt, the connection closed. Any thread.
    void close_connection();
    // close_connection, then waits for the manager's thread to end (not on
    // that thread itself).
    void stopAndWait();

    bool running() const { return running_.load(); }
    bool isConnected() const { return isConnected_.load(); }
    int reconnect_delay() const { return reconnectDelay_.load(); }
    const Options& options() const { return options_; }

    // The stream of the current connection; only on the manager's thread
    // while `connection_success` runs.
    CloudStream& sock();
    // Closes the current stream, ignoring every error (manager's thread).
    void closeStream();
    // The data loop answered a request on the current connection: it has
    // worked, however soon it ends (manager's thread).
    void requestAnswered() { answered_.store(true); }

    // One connection attempt; true when the TLS stream is up.
    bool _establish_connection();
    // The body of the manager's thread: attempts, pauses and data loops
    // until the manager is closed.
    void _connection_loop();

private:
    bool connectTcp(TlsCloudStream& stream);
    // The warning, the pause and the longer delay after a failed attempt.
    void backOff();
    void pauseAfterFailure(int seconds);

    std::function<void()> connection_success_;
    Options options_;

    boost::asio::io_context io_;
    boost::asio::ip::tcp::resolver resolver_{io_};
    std::unique_ptr<TlsCloudStream> sock_;
    std::unique_ptr<boost::asio::ssl::context> ssl_context_;

    std::atomic<bool> running_{true};
    std::atomic<bool> isConnected_{false};
    std::atomic<bool> answered_{false};
    std::atomic<int> reconnectDelay_;

    std::mutex waitMutex_;
    std::condition_variable waitWake_;
    std::jthread thread_;
};

}  // namespace quorral
