#include "UserInterface/connectionThreads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace quorral;
using namespace std::chrono_literals;

namespace {

// A listening socket on a free loopback port, and clients for it.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 64), 0);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int fd() const { return fd_; }

    // Connects, sends one byte and waits for the server to close.
    void call() const {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::send(client, "x", 1, MSG_NOSIGNAL), 1);
        char byte;
        while (::recv(client, &byte, 1, 0) > 0) {
        }
        ::close(client);
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Serves by reading the byte, then holding the client until released.
struct Gate {
    void serve(int fd) {
        char byte;
        while (::recv(fd, &byte, 1, 0) < 0 && errno == EAGAIN) std::this_thread::sleep_for(1ms);
        {
            std::unique_lock lock(mutex);
            ++inside;
            peak = std::max(peak, inside);
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            --inside;
        }
        ::close(fd);
    }
    void waitInside(int count) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside == count; })) << inside;
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int peak = 0;
    bool open = false;
};

}  // namespace

TEST(ConnectionThreads, ServesClientsAtOnceUpToTheMostAndReusesThreads) {
    Listener listener;
    Gate gate;
    ConnectionThreads threads(listener.fd(), 3, 10s, [&](int fd, const auto&) { gate.serve(fd); });
    threads.start();

    std::vector<std::future<void>> clients;
    for (int i = 0; i < 5; ++i) clients.push_back(std::async(std::launch::async, [&] { listener.call(); }));
    gate.waitInside(3);
    // Three served at once; the other two wait in the backlog.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(threads.threadCount(), 3u);
    gate.release();
    for (auto& client : clients) client.get();
    EXPECT_EQ(gate.peak, 3);

    // Clients one after another need no new threads.
    for (int i = 0; i < 20; ++i) listener.call();
    EXPECT_EQ(threads.threadCount(), 3u);
}

TEST(ConnectionThreads, IdleThreadsEndButOneKeepsWaiting) {
    Listener listener;
    Gate gate;
    ConnectionThreads threads(listener.fd(), 4, 200ms, [&](int fd, const auto&) { gate.serve(fd); });
    threads.start();
    std::vector<std::future<void>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::async(std::launch::async, [&] { listener.call(); }));
    gate.waitInside(3);
    gate.release();
    for (auto& client : clients) client.get();

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (threads.threadCount() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(threads.threadCount(), 1u);
    listener.call();  // the last one still serves
}

TEST(ConnectionThreads, StopWakesWaitingThreadsAndTakesNoMoreClients) {
    Listener listener;
    std::atomic<int> served{0};
    ConnectionThreads threads(listener.fd(), 8, 60s, [&](int fd, const auto&) {
        ++served;
        ::close(fd);
    });
    threads.start();
    listener.call();
    const auto begun = std::chrono::steady_clock::now();
    threads.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    EXPECT_EQ(threads.threadCount(), 0u);
    EXPECT_EQ(served, 1);
}
