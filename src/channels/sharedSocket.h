#pragma once
// The socket of a plain WebSocket connection, shared by two writers: the
// WebSocket stream, which has it as its next layer and writes its own
// frames through it (pings, pongs, close), and the connection, which writes
// each of its messages itself as one frame, header and payload handed to
// the system in one call (the stream's own writes go out in pieces of at
// most 64 KiB, a system call and a wake of the client each).
// A frame of either writer waits while one of the other is partly written,
// and the connection's frames give way to a waiting frame of the stream, so
// bytes of two frames never interleave and pings and pongs are not held up
// behind a long run of messages. Once the stream's close frame has gone
// out, no message is written.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorral {

// Follows the frames a server writes (unmasked) through their bytes.
class FrameBoundaries {
public:
    // The next `size` bytes written.
    void written(const unsigned char* bytes, std::size_t size);
    // Between two frames: no frame is partly written.
    bool atBoundary() const { return headerHave_ == 0 && payloadLeft_ == 0; }
    // A close frame has been written, whole or in part.
    bool closeWritten() const { return closeWritten_; }

private:
    std::array<unsigned char, 14> header_{};
    std::size_t headerHave_ = 0;
    std::uint64_t payloadLeft_ = 0;
    bool closeWritten_ = false;
};

// The header of an unfragmented, unmasked frame of `size` bytes of text or
// binary data, with the shortest length encoding.
std::string dataFrameHeader(std::size_t size, bool binary);

class SharedSocket {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    explicit SharedSocket(boost::asio::ip::tcp::socket socket);

    executor_type get_executor() { return state_->stream.get_executor(); }
    boost::beast::tcp_stream& next_layer() { return state_->stream; }
    const boost::beast::tcp_stream& next_layer() const { return state_->stream; }

    // From now on the stream's writes are WebSocket frames (the handshake
    // before them is not).
    void framesFollow() { state_->framing = true; }

    // Writes one message of the connection's own as a single frame; `done`
    // gets the write's error, websocket::error::closed once the stream's
    // close frame has been written. One message at a time: the next once
    // `done` has run.
    void writeMessage(std::shared_ptr<const std::string> data, bool binary,
                      std::function<void(const boost::system::error_code&)> done);

    // The stream's side.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return state_->stream.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [state = state_](auto handler, const Buffers& buffers) {
                streamWrite(state, buffers, std::move(handler));
            },
            token, buffers);
    }

private:
    struct State {
        explicit State(boost::asio::ip::tcp::socket socket);
        boost::beast::tcp_stream stream;
        bool framing = false;
        FrameBoundaries streamFrames;
        bool streamWriting = false;   // a write of the stream's is under way
        bool streamWaiting = false;   // one waits for a message to be written
        bool messageWriting = false;  // a message of the connection's is being written
        boost::system::error_code streamFailed;  // a write of the stream's failed: nothing more goes out
        boost::asio::steady_timer streamTurn;   // wakes the stream's waiting write
        boost::asio::steady_timer messageTurn;  // wakes the connection's waiting message
    };
    struct Message;

    template <class Buffers, class Handler>
    static void streamWrite(std::shared_ptr<State> state, const Buffers& buffers, Handler handler) {
        if (state->messageWriting) {
            state->streamWaiting = true;
            state->streamTurn.expires_at(boost::asio::steady_timer::time_point::max());
            state->streamTurn.async_wait(
                [state, buffers, handler = std::move(handler)](const boost::system::error_code&) mutable {
                    state->streamWaiting = false;
                    streamWrite(state, buffers, std::move(handler));
                });
            return;
        }
        state->streamWriting = true;
        state->stream.async_write_some(
            buffers, [state, buffers, handler = std::move(handler)](const boost::system::error_code& ec,
                                                                    std::size_t size) mutable {
                state->streamWriting = false;
                if (ec && !state->streamFailed) state->streamFailed = ec;
                if (state->framing) noteWritten(*state, buffers, size);
                state->messageTurn.cancel();
                handler(ec, size);
            });
    }
    template <class Buffers>
    static void noteWritten(State& state, const Buffers& buffers, std::size_t size) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             size > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::const_buffer piece(*it);
            const std::size_t take = std::min(size, piece.size());
            state.streamFrames.written(static_cast<const unsigned char*>(piece.data()), take);
            size -= take;
        }
    }
    static void writeMore(std::shared_ptr<State> state, std::shared_ptr<Message> message);

    std::shared_ptr<State> state_;
};

// The closing handshake's end and the drop of the connection, as for the
// socket beneath.
void teardown(boost::beast::role_type role, SharedSocket& socket, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, SharedSocket& socket, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, socket.next_layer().socket(), std::forward<Handler>(handler));
}

}  // namespace quorral
