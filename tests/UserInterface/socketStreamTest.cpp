/*
 * Drives the stream over a connected pair of local sockets, with the test playing the peer through
 * plain system calls. Reads and writes block the calling thread, so a second thread acts as the
 * peer wherever a call has to wait. The cases cover scattered buffers, end of stream, and a
 * deadline that applies to reads and writes until it is cleared.
 */
#include "UserInterface/socketStream.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

using namespace quorral;
using namespace std::chrono_literals;
namespace net = boost::asio;

namespace {

// Holds the stream on one socket and the raw descriptor of the other. The context is declared
// before the stream, so it outlives it on destruction.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        stream.emplace(fds[0], context.get_executor());
        peer = fds[1];
    }
    ~Pair() {
        if (peer >= 0) ::close(peer);
    }
    net::io_context context;
    std::optional<SocketStream> stream;
    int peer = -1;
};

}  // namespace

TEST(SocketStream, MovesBytesOfSeveralBuffersBothWays) {
    Pair pair;
    const std::string head = "abc", tail = "defg";
    // The empty buffer in the middle must neither end the write early nor add to the count: 3 + 0
    // + 4 = 7.
    const std::array<net::const_buffer, 3> out{net::buffer(head), net::const_buffer(), net::buffer(tail)};
    boost::system::error_code ec;
    EXPECT_EQ(pair.stream->write_some(out, ec), 7u);
    EXPECT_FALSE(ec);
    char received[16] = {};
    EXPECT_EQ(::recv(pair.peer, received, sizeof received, 0), 7);
    EXPECT_EQ(std::string(received, 7), "abcdefg");

    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        ::send(pair.peer, "hi", 2, 0);
        ::close(pair.peer);
        // Keeps the destructor from closing the descriptor a second time.
        pair.peer = -1;
    });
    char in[8];
    EXPECT_EQ(pair.stream->read_some(net::buffer(in), ec), 2u);
    EXPECT_FALSE(ec);
    // After the join the peer is surely closed, so the next read meets the end of the stream.
    later.join();
    pair.stream->read_some(net::buffer(in), ec);
    EXPECT_EQ(ec, net::error::eof);
}

TEST(SocketStream, WaitingPastTheDeadlineTimesOut) {
    Pair pair;
    char in[8];
    boost::system::error_code ec;
    pair.stream->expires_after(100ms);
    const auto begun = std::chrono::steady_clock::now();
    pair.stream->read_some(net::buffer(in), ec);
    EXPECT_EQ(ec, boost::beast::error::timeout);
    // Leaves 10ms of slack below the 100ms deadline.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 90ms);

    // A full send buffer waits under the same deadline.
    const std::string block(1 << 16, 'x');
    pair.stream->expires_after(100ms);
    // The peer never reads, so the 65536-byte blocks fill the send buffer until a write has to
    // wait.
    do {
        pair.stream->write_some(net::buffer(block), ec);
    } while (!ec);
    EXPECT_EQ(ec, boost::beast::error::timeout);

    // Once cleared, a read waits for the peer however long it takes.
    pair.stream->expires_never();
    std::thread later([&] {
        // Longer than the earlier 100ms deadline, so one still in force would give a timeout
        // instead of eof.
        std::this_thread::sleep_for(150ms);
        ::shutdown(pair.peer, SHUT_WR);
    });
    pair.stream->read_some(net::buffer(in), ec);
    EXPECT_EQ(ec, net::error::eof);
    later.join();
}
