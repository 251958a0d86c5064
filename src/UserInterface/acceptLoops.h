#pragma once
// The listening side of the gateway's HTTP servers: one listening socket
// and the event-loop threads that take its clients. Each loop has a context
// of its own, so that a connection's handlers run on one thread without a
// strand, and its own acceptor on a copy of the listening socket, so that
// whichever loop is free first takes the client. A client is taken once its
// first bytes are there (or the system gives up deferring it), with
// TCP_NODELAY set, so that an answer written in pieces does not wait for the
// client's delayed acknowledgement between them. A failed
// accept (out of descriptors or memory) pauses that loop briefly. While the
// owner has no room for a further client, the loops stop accepting (further
// clients wait in the listen backlog) until resume() finds room again.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorral {

class AcceptLoops {
public:
    struct Loop {
        boost::asio::io_context context{1};
        // Keeps the thread running while nothing is pending on the context.
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning =
            boost::asio::make_work_guard(context);
        boost::asio::ip::tcp::acceptor acceptor{context};
        std::optional<boost::asio::steady_timer> acceptPause;
        bool waiting = false;  // for room; under the mutex
        std::thread thread;
    };
    // Takes one client, on its loop's thread.
    using Accepted = std::function<void(Loop&, boost::asio::ip::tcp::socket)>;
    // Whether one more client may be taken; any thread.
    using HasRoom = std::function<bool()>;

    // The loops' threads are named `threadName` (at most 15 characters).
    explicit AcceptLoops(std::string threadName = "http-loop");
    ~AcceptLoops();
    AcceptLoops(const AcceptLoops&) = delete;
    AcceptLoops& operator=(const AcceptLoops&) = delete;

    // Makes `loopCount` loops (at least one), binds address:port and listens;
    // a client that sends nothing is deferred up to `deferAccept`. Returns
    // the port bound; throws when it cannot be bound.
    std::uint16_t listen(const std::string& address, std::uint16_t port, std::size_t loopCount,
                         std::chrono::milliseconds deferAccept);
    // Starts accepting and the loops' threads.
    void start(Accepted accepted, HasRoom hasRoom);
    // Takes up accepting again on the loops that wait for room, when there
    // is room. Call it, from any thread, whenever a client has gone.
    void resume();
    // Stops accepting for good (from any thread; the loops run on).
    void closeAcceptors();
    // Stops the loops' threads and waits for them; what is pending on them
    // stays until release().
    void join();
    // Destroys the loops with whatever is still pending on them.
    void release();

private:
    void accept(Loop& loop);

    const std::string threadName;
    std::vector<std::unique_ptr<Loop>> loops;
    Accepted accepted;
    HasRoom hasRoom;
    std::mutex mutex;
    bool closed = false;
};

// Raises the soft limit of open descriptors to the hard one, so that many
// waiting clients do not run the process out of descriptors; returns the
// number of clients that may be open at once: `wanted`, fewer when the limit
// keeps back too few descriptors for the log, the instruments and the rest.
std::size_t openClientBound(std::size_t wanted);

}  // namespace quorral
