/*
 * Lets whole data messages, each framed here as one WebSocket frame, share a TCP socket with the
 * frames of the stream above it. FrameBoundaries follows the bytes of frames to tell where one
 * ends and whether a close frame was among them. writeMessage builds the header and writeMore
 * sends it with the shared payload, first waiting on a timer while the stream is inside a frame or
 * has one waiting. When a message ends, the stream's own timer is cancelled to give it the next
 * turn.
 */
#include "channels/sharedSocket.h"

#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>

namespace quorral {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// Works across any split of the bytes: a partial header is kept in header_ and a payload is only
// counted down, so a frame may arrive over several calls.
void FrameBoundaries::written(const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        if (payloadLeft_ > 0) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, size));
            payloadLeft_ -= take;
            bytes += take;
            size -= take;
            continue;
        }
        header_[headerHave_++] = *bytes++;
        --size;
        // The second byte tells how long the header is: 2 bytes, plus 2 or 8 for an extended
        // length, plus 4 for a mask.
        if (headerHave_ < 2) continue;
        const unsigned length7 = header_[1] & 0x7F;
        const std::size_t lengthBytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
        const std::size_t maskBytes = (header_[1] & 0x80) ? 4 : 0;
        if (headerHave_ < 2 + lengthBytes + maskBytes) continue;
        std::uint64_t length = length7;
        if (lengthBytes > 0) {
            length = 0;
            for (std::size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | header_[2 + i];
        }
        if ((header_[0] & 0x0F) == 0x8) closeWritten_ = true;
        payloadLeft_ = length;
        // With an empty payload this already puts the next byte at the start of a new frame.
        headerHave_ = 0;
    }
}

// Builds the header of an unmasked, unfragmented frame, with the length in network byte order. A
// binary message of 300 bytes gives 82 7E 01 2C.
std::string dataFrameHeader(std::size_t size, bool binary) {
    std::string header(1, static_cast<char>(0x80 | (binary ? 0x2 : 0x1)));
    if (size <= 125) {
        header += static_cast<char>(size);
    } else if (size <= 0xFFFF) {
        header += static_cast<char>(126);
        header += static_cast<char>(size >> 8);
        header += static_cast<char>(size & 0xFF);
    } else {
        header += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            header += static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF);
        }
    }
    return header;
}

SharedSocket::State::State(asio::ip::tcp::socket socket)
    : stream(std::move(socket)), streamTurn(stream.get_executor()), messageTurn(stream.get_executor()) {}

SharedSocket::SharedSocket(asio::ip::tcp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {}

struct SharedSocket::Message {
    std::string header;
    std::shared_ptr<const std::string> data;
    std::size_t written = 0;  // of header and data
    std::function<void(const boost::system::error_code&)> done;
};

// `done` is called once the message is written or has failed, and may run before this returns when
// the stream has already failed or closed.
void SharedSocket::writeMessage(std::shared_ptr<const std::string> data, bool binary,
                                std::function<void(const boost::system::error_code&)> done) {
    auto message = std::make_shared<Message>();
    message->header = dataFrameHeader(data->size(), binary);
    message->data = std::move(data);
    message->done = std::move(done);
    writeMore(state_, std::move(message));
}

void SharedSocket::writeMore(std::shared_ptr<State> state, std::shared_ptr<Message> message) {
    const std::size_t total = message->header.size() + message->data->size();
    // Only a message with no byte sent yet has to wait for its turn; one partly written must go
    // on, or another frame would land inside it.
    if (message->written == 0) {
        // A message starts only between two of the stream's frames, and
        // after the stream's frame that waits for its turn.
        const bool streamBusy = state->streamWriting || state->streamWaiting || !state->streamFrames.atBoundary();
        if (streamBusy && !state->streamFailed) {
            // The timer never expires by itself and serves as a signal: cancelling it runs the
            // handler, which ignores the error code and checks the state afresh.
            state->messageTurn.expires_at(asio::steady_timer::time_point::max());
            state->messageTurn.async_wait([state, message](const boost::system::error_code&) mutable {
                writeMore(std::move(state), std::move(message));
            });
            return;
        }
        if (state->streamFailed || state->streamFrames.closeWritten()) {
            message->done(state->streamFailed ? state->streamFailed : boost::system::error_code(websocket::error::closed));
            return;
        }
        // Stays set across partial writes, until the last byte is out or a write fails.
        state->messageWriting = true;
    }
    const std::size_t headerSize = message->header.size();
    // Skips what has been sent: with a 4-byte header and 10 bytes written, the first buffer is
    // empty and the second starts at payload byte 6.
    const std::array<asio::const_buffer, 2> rest{
        asio::buffer(message->header) + std::min(message->written, headerSize),
        asio::buffer(*message->data) + (message->written > headerSize ? message->written - headerSize : 0)};
    state->stream.socket().async_write_some(
        rest,
        [state, message, total](const boost::system::error_code& ec, std::size_t size) mutable {
            // The handler holds `state` and `message`, which keeps the socket and both buffers
            // alive until the write completes.
            message->written += size;
            if (!ec && message->written < total) {
                writeMore(std::move(state), std::move(message));
                return;
            }
            // The flag is cleared before the waiting stream is woken, and on failure too, so that
            // the stream is not left waiting.
            state->messageWriting = false;
            state->streamTurn.cancel();
            message->done(ec);
        });
}

void teardown(boost::beast::role_type role, SharedSocket& socket, boost::system::error_code& ec) {
    websocket::teardown(role, socket.next_layer().socket(), ec);
}

}  // namespace quorral
