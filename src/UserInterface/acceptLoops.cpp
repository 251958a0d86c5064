#include "UserInterface/acceptLoops.h"

#include "common/threadName.h"
#include "logger.h"

#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quorral {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Pause after the system refused a client for want of resources.
constexpr std::chrono::milliseconds refusedPause{100};

// Runs the loop until it is stopped. A handler that throws ends only the
// connection it served (its handler state goes, and with it the session);
// the loop goes on with everyone else.
void runLoop(net::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            logger().error("Error handling request:", e.what());
        } catch (...) {
            logger().error("Error handling request:", "unknown failure");
        }
    }
}

}  // namespace

AcceptLoops::AcceptLoops(std::string threadName) : threadName(std::move(threadName)) {}

AcceptLoops::~AcceptLoops() {
    closeAcceptors();
    join();
    release();
}

std::uint16_t AcceptLoops::listen(const std::string& address, std::uint16_t port, std::size_t loopCount,
                                  std::chrono::milliseconds deferAccept) {
    const std::size_t count = std::max<std::size_t>(loopCount, 1);
    for (std::size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<Loop>());
    tcp::acceptor& listening = loops.front()->acceptor;
    const tcp::endpoint endpoint(net::ip::make_address_v4(address), port);
    listening.open(endpoint.protocol());
    listening.set_option(net::socket_base::reuse_address(true));
    listening.bind(endpoint);
    listening.listen(net::socket_base::max_listen_connections);
    // A client is taken once its first bytes are there, so the loop is not
    // woken twice for each; one that sends nothing is handed over by the
    // system after the deferral.
    const auto deferSeconds = std::chrono::ceil<std::chrono::seconds>(deferAccept).count();
    const int defer = static_cast<int>(std::clamp<std::int64_t>(deferSeconds, 1, 3600));
    ::setsockopt(listening.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
    for (std::size_t i = 1; i < count; ++i) {
        const int copy = ::dup(listening.native_handle());
        if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup");
        loops[i]->acceptor.assign(endpoint.protocol(), copy);
    }
    return listening.local_endpoint().port();
}

void AcceptLoops::start(Accepted onAccepted, HasRoom roomLeft) {
    accepted = std::move(onAccepted);
    hasRoom = std::move(roomLeft);
    for (auto& loop : loops) {
        accept(*loop);
        loop->thread = std::thread([&context = loop->context, name = threadName] {
            nameThisThread(name);
            runLoop(context);
        });
    }
}

void AcceptLoops::accept(Loop& loop) {
    loop.acceptor.async_accept([this, &loop](boost::system::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors or memory, or a client gone before it was
            // taken: try again shortly.
            loop.acceptPause.emplace(loop.context);
            loop.acceptPause->expires_after(refusedPause);
            loop.acceptPause->async_wait([this, &loop](boost::system::error_code waitError) {
                if (waitError) return;
                std::unique_lock lock(mutex);
                if (closed) return;
                lock.unlock();
                accept(loop);
            });
            return;
        }
        // Answers go out in several writes (a head, then a file's pieces):
        // none waits for the client's acknowledgement of the one before.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        accepted(loop, std::move(socket));
        std::unique_lock lock(mutex);
        if (closed) return;
        if (!hasRoom()) {
            loop.waiting = true;  // resume() takes it up again
            return;
        }
        lock.unlock();
        accept(loop);
    });
}

void AcceptLoops::resume() {
    std::lock_guard lock(mutex);
    if (closed) return;
    for (auto& loop : loops) {
        if (!loop->waiting || !hasRoom()) continue;
        loop->waiting = false;
        net::post(loop->context, [this, &loop = *loop] { accept(loop); });
    }
}

void AcceptLoops::closeAcceptors() {
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        closed = true;
    }
    for (auto& loop : loops) {
        net::post(loop->context, [&loop = *loop] {
            boost::system::error_code ignored;
            loop.acceptor.close(ignored);
            if (loop.acceptPause) loop.acceptPause->cancel();
        });
    }
}

void AcceptLoops::join() {
    for (auto& loop : loops) loop->context.stop();
    for (auto& loop : loops) {
        if (loop->thread.joinable()) loop->thread.join();
    }
}

void AcceptLoops::release() {
    {
        std::lock_guard lock(mutex);
        closed = true;
    }
    // What the contexts still hold may call resume() as it goes: it finds
    // the loops closed and leaves them alone.
    for (auto& loop : loops) loop.reset();
    loops.clear();
}

std::size_t openClientBound(std::size_t wanted) {
    std::size_t descriptors = 1024;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            ::getrlimit(RLIMIT_NOFILE, &limit);
        }
        descriptors = limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
    }
    // Descriptors for the listening sockets, the log and the instruments
    // are kept back from the clients.
    return std::clamp<std::size_t>(descriptors > 256 ? descriptors - 256 : descriptors / 2, 1, wanted);
}

}  // namespace quorral
