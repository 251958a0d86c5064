/*
 * Checks that whole messages and the frames a Beast WebSocket stream writes by itself can share
 * one TCP socket without cutting into each other. Frame headers and the tracking of frame ends are
 * tested on plain bytes. The last test joins a server and a client over loopback through Pair,
 * whose constructor completes the handshake first; the server then runs on the test's thread while
 * the client reads on another.
 */
#include "channels/sharedSocket.h"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorral {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Takes ints because values such as 0x81 may not fit a char, which a braced list of chars would
// reject as narrowing.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out += static_cast<char>(v);
    return out;
}

// The second byte holds a length up to 125 itself; 126 announces two length bytes and 127 eight,
// high byte first. So 74748 = 1 * 65536 + 0x23 * 256 + 0xFC ends in 1, 0x23, 0xFC. The sizes
// 125/126 and 65535/65536 stand on both sides of a switch.
TEST(SharedSocket, MessageHeadersUseTheShortestLength) {
    const struct {
        std::size_t size;
        bool binary;
        std::string header;
    } cases[] = {
        {0, false, bytes({0x81, 0})},
        {125, false, bytes({0x81, 125})},
        {126, true, bytes({0x82, 126, 0, 126})},
        {65535, false, bytes({0x81, 126, 0xFF, 0xFF})},
        {65536, false, bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
        {74748, true, bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0x23, 0xFC})},
    };
    for (const auto& c : cases) EXPECT_EQ(dataFrameHeader(c.size, c.binary), c.header) << c.size;
}

TEST(SharedSocket, FrameBoundariesFollowFramesWrittenInAnyPieces) {
    // A ping of 3 bytes, a text frame of 300 bytes, an empty pong, a close.
    const std::string frames = bytes({0x89, 3, 'a', 'b', 'c'}) + bytes({0x81, 126, 1, 44}) + std::string(300, 'x') +
                               bytes({0x8A, 0}) + bytes({0x88, 2, 0x03, 0xE8});
    // These are 5, 309, 311 and 315: the text frame has 4 header bytes and 1 * 256 + 44 = 300 of
    // payload.
    const std::vector<std::size_t> ends = {5, 5 + 4 + 300, 5 + 4 + 300 + 2, frames.size()};
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}, frames.size()}) {
        FrameBoundaries boundaries;
        for (std::size_t at = 0; at < frames.size();) {
            const std::size_t take = std::min(piece, frames.size() - at);
            boundaries.written(reinterpret_cast<const unsigned char*>(frames.data()) + at, take);
            at += take;
            const bool atEnd = std::find(ends.begin(), ends.end(), at) != ends.end();
            if (piece == 1) {
                EXPECT_EQ(boundaries.atBoundary(), atEnd) << at;
            }
            if (at <= frames.size() - 4) {
                EXPECT_FALSE(boundaries.closeWritten()) << at;
            }
        }
        EXPECT_TRUE(boundaries.atBoundary()) << piece;
        EXPECT_TRUE(boundaries.closeWritten()) << piece;
    }
}

// A server connection on the shared socket and a client, over loopback.
struct Pair {
    asio::io_context io;
    websocket::stream<SharedSocket> server{tcp::socket(io)};
    websocket::stream<tcp::socket> client{io};

    Pair() {
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        client.next_layer().connect(acceptor.local_endpoint());
        acceptor.accept(beast::get_lowest_layer(server).socket());
        server.async_accept([this](boost::system::error_code ec) {
            ASSERT_FALSE(ec) << ec.message();
            // Waits for the accept to complete, since the upgrade response written before it is
            // HTTP and not frames.
            server.next_layer().framesFollow();
        });
        // The client's handshake blocks until the server answers, which happens only inside
        // io.run(), hence the second thread. Without restart() the test's own run() would return
        // at once.
        std::thread handshake([this] { client.handshake("127.0.0.1", "/"); });
        io.run();
        io.restart();
        handshake.join();
    }
};

TEST(SharedSocket, MessagesAndTheStreamsOwnFramesNeverInterleave) {
    Pair pair;
    // Messages larger than the socket buffers, so that each takes many
    // writes while the stream's pings and its close ask for their turn.
    std::vector<std::string> sent;
    for (int i = 0; i < 3; ++i) sent.push_back(std::string(3 << 20, static_cast<char>('a' + i)));
    sent.push_back("last");
    // One message at a time, the next once the one before is written.
    std::vector<boost::system::error_code> results;
    // Each completion handler records its result and starts the next message. It copies i because
    // it runs after this call has returned; what it refers to must live until io.run() is over.
    std::function<void(std::size_t)> writeFrom = [&](std::size_t i) {
        if (i == sent.size()) {
            pair.server.async_close(websocket::close_code::normal, [](boost::system::error_code) {});
            // After the close frame, nothing more is written.
            pair.server.next_layer().writeMessage(std::make_shared<std::string>("late"), false,
                                                  [&](const boost::system::error_code& ec) { results.push_back(ec); });
            return;
        }
        pair.server.next_layer().writeMessage(std::make_shared<std::string>(sent[i]), i == 1,
                                              [&, i](const boost::system::error_code& ec) {
                                                  results.push_back(ec);
                                                  writeFrom(i + 1);
                                              });
    };
    writeFrom(0);
    // The stream's pings, one after the other (the stream takes one at a
    // time), asked for while the first message is being written.
    int pingsSent = 0;
    std::function<void(boost::system::error_code)> pinged = [&](boost::system::error_code ec) {
        pingsSent += !ec;
        if (!ec && pingsSent < 3) pair.server.async_ping("p", pinged);
    };
    pair.server.async_ping("p", pinged);

    std::vector<std::string> received;
    std::vector<bool> binary;
    int pingsSeen = 0;
    pair.client.read_message_max(64 << 20);
    pair.client.control_callback([&](websocket::frame_type kind, beast::string_view) {
        pingsSeen += kind == websocket::frame_type::ping;
    });
    // The server's large writes cannot finish unless the client drains the socket meanwhile. Beast
    // runs the control callback inside read(), so pingsSeen, received and binary belong to this
    // thread until it is joined.
    std::thread reader([&] {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        while (!ec) {
            pair.client.read(buffer, ec);
            if (ec) break;
            received.push_back(beast::buffers_to_string(buffer.data()));
            binary.push_back(pair.client.got_binary());
            // Without this the next message would be appended to this one.
            buffer.consume(buffer.size());
        }
        EXPECT_EQ(ec, websocket::error::closed);
    });
    pair.io.run();
    reader.join();

    // The fatal checks come after the join: returning from the test with a joinable thread would
    // terminate the process.
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(received[i] == sent[i]) << i;
    EXPECT_EQ(binary, (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(pingsSent, 3);
    EXPECT_EQ(pingsSeen, 3);
    ASSERT_EQ(results.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(results[i]) << i;
    EXPECT_EQ(results[4], websocket::error::closed);
}

}  // namespace
}  // namespace quorral
