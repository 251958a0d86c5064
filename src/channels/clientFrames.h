#pragma once
// The stream beneath a WebSocket connection of the server as seen from the
// frames its client sends. A client may close only with the codes 1000 to
// 1003, 1007 to 1014 and 3000 to 4999; a close frame with any other code
// fails the connection with 1002, like every other protocol error. The
// WebSocket library refuses most such codes by itself but takes those from
// 5000 up and echoes them: before it reads such a code, the code is
// replaced by 0, which it refuses.
// Bytes that the reader of the opening request took beyond the request are
// handed over (framesFollow) and read first.
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace quorral {

// Whether a client may close a connection with this code.
bool isClientCloseCode(std::uint16_t code);

// Follows a client's frames (masked) through their bytes as they are read.
class ClientFrames {
public:
    // `size` bytes have just been read to `bytes`; returns how many of them
    // may be passed on now. Fewer when they end inside the head or the code
    // of a close frame: those are passed on, looked at again, once the rest
    // has come. A close code a client may not send is replaced in place.
    std::size_t read(unsigned char* bytes, std::size_t size);
    // Follows no further: what is read is passed on as it is.
    void stop() { done_ = true; }

private:
    // The close frame whose first `size` bytes are at `bytes`: false when
    // its head and code are not all there yet.
    bool closeFrame(unsigned char* bytes, std::size_t size);

    std::array<unsigned char, 14> head_{};
    std::size_t headHave_ = 0;
    std::uint64_t payloadLeft_ = 0;
    // After a close frame, or a frame that cannot be followed (which the
    // library refuses): nothing more is looked at.
    bool done_ = false;
};

template <class NextLayer>
class ClientFrameCheck {
public:
    using executor_type = typename NextLayer::executor_type;

    template <class... Args>
    explicit ClientFrameCheck(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() { return next_.get_executor(); }
    NextLayer& next_layer() { return next_; }
    const NextLayer& next_layer() const { return next_; }

    // From now on what is read are the client's frames, beginning with
    // `early`: bytes already read after the opening request.
    void framesFollow(std::string_view early) {
        following_ = true;
        held_.assign(early);
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        // One buffer at a time, so that a close frame's head lies in one piece.
        const boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp{*this, first}, token, next_);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    struct ReadOp {
        ClientFrameCheck& owner;
        boost::asio::mutable_buffer out;
        enum class Stage { start, passThrough, more, deliver } stage = Stage::start;
        std::size_t have = 0;  // bytes in `out` not yet passed on
        std::size_t pass = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t size = 0) {
            auto* bytes = static_cast<unsigned char*>(out.data());
            switch (stage) {
            case Stage::start:
                if (out.size() == 0) {
                    stage = Stage::deliver;
                    return boost::asio::post(owner.next_.get_executor(), std::move(self));
                }
                if (!owner.following_) {
                    stage = Stage::passThrough;
                    return owner.next_.async_read_some(out, std::move(self));
                }
                have = std::min(owner.held_.size(), out.size());
                std::memcpy(bytes, owner.held_.data(), have);
                owner.held_.erase(0, have);
                return offer(self);
            case Stage::passThrough:
                return self.complete(ec, size);
            case Stage::more:
                have += size;
                if (ec) {
                    // The rest of a close frame never came: the bytes go,
                    // the connection ends.
                    owner.held_.clear();
                    return self.complete(ec, 0);
                }
                return offer(self);
            case Stage::deliver:
                return self.complete({}, pass);
            }
        }

        // Passes on what may be passed of the `have` bytes, keeping the rest
        // for the next read; reads more when nothing may be passed yet.
        template <class Self>
        void offer(Self& self) {
            auto* bytes = static_cast<unsigned char*>(out.data());
            if (have == out.size()) {
                // No room to wait for the rest: the frames go on unlooked-at.
                if (owner.frames_.read(bytes, have) < have) owner.frames_.stop();
                pass = have;
            } else {
                pass = have == 0 ? 0 : owner.frames_.read(bytes, have);
            }
            if (pass > 0) {
                owner.held_.insert(0, reinterpret_cast<const char*>(bytes + pass), have - pass);
                stage = Stage::deliver;
                return boost::asio::post(owner.next_.get_executor(), std::move(self));
            }
            stage = Stage::more;
            owner.next_.async_read_some(boost::asio::buffer(out + have), std::move(self));
        }
    };

    NextLayer next_;
    bool following_ = false;
    std::string held_;  // read and not passed on yet
    ClientFrames frames_;
};

// The closing handshake's end and the drop of the connection, as for the
// stream beneath.
template <class NextLayer>
void teardown(boost::beast::role_type role, ClientFrameCheck<NextLayer>& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}
template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, ClientFrameCheck<NextLayer>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quorral
