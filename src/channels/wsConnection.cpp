#include "channels/wsConnection.h"

#include "logger.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>

namespace quorral {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

bool isConnectionEnd(const boost::system::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
           ec == asio::error::broken_pipe || ec == beast::error::timeout || ec == asio::ssl::error::stream_truncated;
}

namespace {

template <class Stream>
class Connection : public WsConnection, public std::enable_shared_from_this<Connection<Stream>> {
public:
    template <class... Args>
    Connection(const WsLimits& limits, Args&&... args)
        : ws_(std::forward<Args>(args)...), limits_(limits), deadline_(ws_.get_executor()) {
        ws_.read_message_max(limits.maxMessageBytes);
        const auto remote = beast::get_lowest_layer(ws_).socket().remote_endpoint(ignored_);
        ip = remote.address().to_string();
        port = remote.port();
    }

    asio::awaitable<void> accept() override {
        deadline_.expires_after(limits_.handshakeTimeout);
        deadline_.async_wait([weak = this->weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->drop();
        });
        if constexpr (!std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>) {
            co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        }
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = limits_.handshakeTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        co_await ws_.async_accept(asio::use_awaitable);
    }

    void endHandshakePhase() override { deadline_.cancel(); }

    asio::awaitable<WsMessage> read() override {
        beast::flat_buffer buffer;
        co_await ws_.async_read(buffer, asio::use_awaitable);
        co_return WsMessage{beast::buffers_to_string(buffer.data()), !ws_.got_text()};
    }

    asio::awaitable<void> writeNow(const std::string& text) override {
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
    }

    asio::awaitable<void> closeNow(std::uint16_t code, const std::string& reason) override {
        closed_ = true;
        const websocket::close_reason frame(static_cast<websocket::close_code>(code), reason);
        co_await ws_.async_close(frame, asio::use_awaitable);
    }

    void send(std::shared_ptr<const std::string> data, bool binary) override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), data = std::move(data), binary] {
            self->enqueue(Outgoing{data, binary, {}});
        });
    }

    void closeQueued(std::uint16_t code, std::string reason) override {
        enqueue(Outgoing{nullptr, false, websocket::close_reason(static_cast<websocket::close_code>(code), reason)});
    }

    std::size_t pendingBytes() const override { return pending_; }
    std::uint16_t closeCode() const override {
        return ws_.reason().code == websocket::close_code::none ? 1006 : ws_.reason().code;
    }
    std::string closeReason() const override { return std::string(ws_.reason().reason.c_str()); }

private:
    struct Outgoing {
        std::shared_ptr<const std::string> data;  // null: the close frame
        bool binary;
        websocket::close_reason reason;
    };

    void enqueue(Outgoing message) {
        if (closed_) return;
        if (message.data) {
            if (pending_ + message.data->size() > limits_.maxPendingBytes) {
                logger().warning("Dropping websocket client", ip, "that does not read its messages");
                drop();
                return;
            }
            pending_ += message.data->size();
        } else {
            closed_ = true;
        }
        queue_.push_back(std::move(message));
        if (!writing_) writeNext();
    }

    void writeNext() {
        if (queue_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        Outgoing& front = queue_.front();
        if (!front.data) {
            ws_.async_close(front.reason, [self = this->shared_from_this()](const boost::system::error_code&) {
                self->queue_.clear();
                self->pending_ = 0;
                self->writing_ = false;
            });
            return;
        }
        ws_.binary(front.binary);
        ws_.async_write(asio::buffer(*front.data),
                        [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                            self->pending_ -= self->queue_.front().data->size();
                            if (ec) {
                                logger().error("error sending websocket message:", ec.message());
                                self->queue_.clear();
                                self->pending_ = 0;
                                self->writing_ = false;
                                self->closed_ = true;
                                return;
                            }
                            self->queue_.pop_front();
                            self->writeNext();
                        });
    }

    void drop() {
        closed_ = true;
        beast::get_lowest_layer(ws_).close();
    }

    Stream ws_;
    WsLimits limits_;
    asio::steady_timer deadline_;
    boost::system::error_code ignored_;
    std::deque<Outgoing> queue_;
    std::size_t pending_ = 0;
    bool writing_ = false;
    bool closed_ = false;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

std::shared_ptr<WsConnection> makeWsConnection(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                               const WsLimits& limits) {
    if (!tls) return std::make_shared<Connection<PlainStream>>(limits, std::move(socket));
    struct TlsConnection : Connection<TlsStream> {
        TlsConnection(const WsLimits& limits, asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context)
            : Connection<TlsStream>(limits, std::move(socket), *context), context_(std::move(context)) {}
        std::shared_ptr<asio::ssl::context> context_;
    };
    return std::make_shared<TlsConnection>(limits, std::move(socket), std::move(tls));
}

}  // namespace quorral
