#pragma once
// Threads that take clients from a listening socket and serve each one to
// its end, one at a time. A thread that takes a client starts another when
// no other thread is left waiting for clients, up to the most allowed, so
// clients are served at once while threads are kept for the next ones
// instead of being started for each. A waiting thread ends after the idle
// lifetime unless it is the last one waiting.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace quorral {

class ConnectionThreads {
public:
    // Serves one client; the connected descriptor, in non-blocking mode, is
    // the function's to close.
    using Serve = std::function<void(int fd, const boost::asio::ip::tcp::endpoint& peer)>;

    // The listening socket stays the caller's; it is used in blocking mode.
    ConnectionThreads(int listeningSocket, std::size_t maxThreads, std::chrono::milliseconds idleLifetime,
                      Serve serve);
    ~ConnectionThreads();
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Starts the first thread. Throws when it cannot be started.
    void start();

    // Stops taking clients: the listening socket is shut down.
    void stopAccepting();

    // Stops taking clients, lets the clients being served end (it is up to
    // the caller to make them end) and joins every thread.
    void stop();

    // Threads alive at the moment, serving or waiting.
    std::size_t threadCount() const;

private:
    using Threads = std::list<std::thread>;
    void work(Threads::iterator self);
    bool spawn();
    void joinFinished(std::unique_lock<std::mutex>& lock);

    const int listeningSocket;
    const std::size_t maxThreads;
    const std::chrono::milliseconds idleLifetime;
    const Serve serve;

    mutable std::mutex mutex;
    std::condition_variable changed;
    Threads threads;
    std::list<Threads::iterator> finished;
    std::size_t alive = 0;
    std::size_t waiting = 0;
    bool stopping = false;
};

}  // namespace quorral
