#include "UserInterface/connectionThreads.h"

#include "logger.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace quorral {

namespace {

// Pause after the system refused a client for want of resources.
constexpr std::chrono::milliseconds refusedPause{100};

boost::asio::ip::tcp::endpoint endpointOf(const sockaddr_storage& address) {
    boost::asio::ip::tcp::endpoint endpoint;
    const auto size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(endpoint.data(), &address, size);
    endpoint.resize(size);
    return endpoint;
}

}  // namespace

ConnectionThreads::ConnectionThreads(int listeningSocket, std::size_t maxThreads,
                                     std::chrono::milliseconds idleLifetime, Serve serve)
    : listeningSocket(listeningSocket), maxThreads(maxThreads), idleLifetime(idleLifetime), serve(std::move(serve)) {
    // A waiting thread wakes up after the idle lifetime to see whether it
    // is still needed.
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(idleLifetime.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>(idleLifetime.count() % 1000 * 1000);
    ::setsockopt(listeningSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

ConnectionThreads::~ConnectionThreads() { stop(); }

void ConnectionThreads::start() {
    std::lock_guard lock(mutex);
    if (maxThreads == 0 || !spawn()) throw std::runtime_error("No thread could be started to serve clients");
}

// Called with the lock held.
bool ConnectionThreads::spawn() {
    try {
        auto self = threads.emplace(threads.end());
        try {
            *self = std::thread([this, self] { work(self); });
        } catch (...) {
            threads.erase(self);
            throw;
        }
    } catch (const std::exception& e) {
        logger().error("Error handling request:", e.what());
        return false;
    }
    ++alive;
    ++waiting;
    return true;
}

void ConnectionThreads::work(Threads::iterator self) {
    std::unique_lock lock(mutex);
    while (!stopping) {
        lock.unlock();
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        const int fd = ::accept4(listeningSocket, reinterpret_cast<sockaddr*>(&address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        const int error = errno;
        lock.lock();
        if (fd < 0) {
            if (stopping) break;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // Idle for the whole lifetime: one waiting thread is enough.
                if (waiting > 1) break;
                continue;
            }
            if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
            // Out of descriptors or memory: try again shortly.
            changed.wait_for(lock, refusedPause, [this] { return stopping; });
            continue;
        }
        --waiting;
        joinFinished(lock);
        if (waiting == 0 && alive < maxThreads && !stopping) spawn();
        lock.unlock();
        try {
            serve(fd, endpointOf(address));
        } catch (const std::exception& e) {
            logger().error("Error handling request:", e.what());
        }
        lock.lock();
        ++waiting;
    }
    --waiting;
    --alive;
    finished.push_back(self);
    changed.notify_all();
}

void ConnectionThreads::joinFinished(std::unique_lock<std::mutex>& lock) {
    while (!finished.empty()) {
        Threads done;
        for (auto it : finished) done.splice(done.end(), threads, it);
        finished.clear();
        lock.unlock();
        for (auto& thread : done) thread.join();
        lock.lock();
    }
}

void ConnectionThreads::stopAccepting() {
    std::lock_guard lock(mutex);
    if (stopping) return;
    stopping = true;
    // Wakes every thread waiting for a client; later waits fail at once.
    ::shutdown(listeningSocket, SHUT_RDWR);
    changed.notify_all();
}

void ConnectionThreads::stop() {
    stopAccepting();
    std::unique_lock lock(mutex);
    while (true) {
        joinFinished(lock);
        if (threads.empty()) return;
        changed.wait(lock, [this] { return !finished.empty(); });
    }
}

std::size_t ConnectionThreads::threadCount() const {
    std::lock_guard lock(mutex);
    return alive;
}

}  // namespace quorral
