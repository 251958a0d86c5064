#include "channels/wsConnection.h"

#include "channels/clientFrames.h"
#include "channels/sharedSocket.h"
#include "logger.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>

namespace quorral {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

bool isConnectionEnd(const boost::system::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
           ec == asio::error::broken_pipe || ec == beast::error::timeout || ec == asio::ssl::error::stream_truncated;
}

namespace {

// A timer used as a wake-up signal for one waiting coroutine: the waiter
// checks its condition, then waits; whoever changes the condition cancels.
asio::awaitable<void> waitForSignal(asio::steady_timer& signal) {
    signal.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Plain connections write their messages through the shared socket, in one
// system call each; over TLS the stream writes them. Both read the client's
// frames through the close-code check.
using PlainStream = websocket::stream<ClientFrameCheck<SharedSocket>>;
using TlsStream = websocket::stream<ClientFrameCheck<beast::ssl_stream<beast::tcp_stream>>>;

// The most bytes of an opening request (as many as the library's own read
// buffer, which held it before).
constexpr std::size_t openingRequestLimit = 1536;

// Whether the opening request frames a body, which would be read as the
// connection's first frames: a Transfer-Encoding, or a Content-Length
// other than 0.
bool framesABody(const http::request_parser<http::empty_body>& request) {
    return request.get().count(http::field::transfer_encoding) > 0 || request.content_length().value_or(0) > 0;
}

template <class Stream>
class Connection : public WsConnection, public std::enable_shared_from_this<Connection<Stream>> {
public:
    template <class... Args>
    Connection(const WsLimits& limits, Args&&... args)
        : ws_(std::forward<Args>(args)...),
          limits_(limits),
          deadline_(ws_.get_executor()),
          received_(ws_.get_executor()),
          inboxRoom_(ws_.get_executor()),
          writeProgress_(ws_.get_executor()) {
        ws_.read_message_max(limits.maxMessageBytes);
        // Each message goes out as one frame, header and payload in one
        // write, not cut into frames of the write buffer's size.
        ws_.auto_fragment(false);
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
        if constexpr (!std::is_same_v<Stream, PlainStream>) {
            co_await ws_.next_layer().next_layer().async_handshake(asio::ssl::stream_base::server,
                                                                    asio::use_awaitable);
        }
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = limits_.handshakeTimeout;
        timeouts.idle_timeout = limits_.keepAliveTimeout;
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        // The opening request is read here, so that one with a body is
        // refused and the frames that follow it are all looked at.
        beast::flat_buffer buffer(openingRequestLimit);
        http::request_parser<http::empty_body> request;
        co_await http::async_read_header(ws_.next_layer(), buffer, request, asio::use_awaitable);
        if (framesABody(request)) {
            static constexpr std::string_view refused =
                "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            const asio::const_buffer answer(refused.data(), refused.size());
            co_await asio::async_write(ws_.next_layer(), answer, asio::use_awaitable);
            throw boost::system::system_error(http::error::bad_transfer_encoding);
        }
        const auto early = buffer.data();
        ws_.next_layer().framesFollow(std::string_view(static_cast<const char*>(early.data()), early.size()));
        co_await ws_.async_accept(request.get(), asio::use_awaitable);
        if constexpr (std::is_same_v<Stream, PlainStream>) ws_.next_layer().next_layer().framesFollow();
    }

    void admit() override {
        deadline_.cancel();
        if (readingAhead_) return;
        readingAhead_ = true;
        asio::co_spawn(ws_.get_executor(), readAhead(this->shared_from_this()), asio::detached);
    }

    asio::awaitable<WsMessage> read() override {
        if (!readingAhead_) {
            beast::flat_buffer buffer;
            co_await ws_.async_read(buffer, asio::use_awaitable);
            co_return WsMessage{beast::buffers_to_string(buffer.data()), !ws_.got_text()};
        }
        while (inbox_.empty()) {
            if (readEnded_) throw boost::system::system_error(readError_);
            co_await waitForSignal(received_);
        }
        WsMessage message = std::move(inbox_.front());
        inbox_.pop_front();
        inboxBytes_ -= message.data.size();
        inboxRoom_.cancel();
        co_return message;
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

    asio::awaitable<void> write(std::shared_ptr<const std::string> data, bool binary, bool untilWritten) override {
        // A file is sent as fast as the client takes it, not faster; half
        // the bound stays free for the channel messages and notices.
        const std::size_t size = data->size();
        while (!closed_ && !(backlog_ + size <= limits_.maxPendingBytes / 2 || (backlog_ == 0 && !writing_))) {
            co_await waitForSignal(writeProgress_);
        }
        if (closed_) throw boost::system::system_error(endError());
        const std::uint64_t number = enqueue(Outgoing{std::move(data), binary, {}, 0});
        while (untilWritten && written_ < number) {
            if (closed_) throw boost::system::system_error(endError());
            co_await waitForSignal(writeProgress_);
        }
    }

    void send(std::shared_ptr<const std::string> data, bool binary) override {
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), data = std::move(data), binary] {
            if (self->closed_) return;
            if (self->backlog_ + data->size() > self->limits_.maxPendingBytes) {
                self->dropAsNonReader();
                self->drop();
                return;
            }
            self->enqueue(Outgoing{data, binary, {}, 0});
        });
    }

    void closeQueued(std::uint16_t code, std::string reason) override {
        if (closed_) return;
        ownClose_ = true;
        closing_ = true;
        enqueue(Outgoing{nullptr, false, websocket::close_reason(static_cast<websocket::close_code>(code), reason), 0});
        closed_ = true;
    }

    void finish() override {
        finished_ = true;
        inbox_.clear();
        inboxBytes_ = 0;
        inboxRoom_.cancel();
        if (!closing_) drop();
    }

    std::uint16_t closeCode() const override {
        return ws_.reason().code == websocket::close_code::none ? 1006 : ws_.reason().code;
    }
    std::string closeReason() const override { return std::string(ws_.reason().reason.c_str()); }
    bool droppedAsNonReader() const override { return notReading_; }

private:
    struct Outgoing {
        std::shared_ptr<const std::string> data;  // null: the close frame
        bool binary;
        websocket::close_reason reason;
        std::uint64_t number;
    };

    // Reads the client's messages into the inbox while the handler works,
    // so that the keep-alive sees the client's answers.
    asio::awaitable<void> readAhead([[maybe_unused]] std::shared_ptr<Connection> self) {
        boost::system::error_code ec;
        while (!finished_) {
            if (inbox_.size() >= limits_.maxWaitingMessages || inboxBytes_ >= limits_.maxWaitingBytes) {
                co_await waitForSignal(inboxRoom_);
                continue;
            }
            beast::flat_buffer buffer;
            co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // The keep-alive ended the connection while a message of
                // ours could not get to the client: it does not read them.
                if (!ownClose_ && cutShort(ec) && (writing_ || writeCutShort_)) dropAsNonReader();
                break;
            }
            if (!finished_) {
                inbox_.push_back(WsMessage{beast::buffers_to_string(buffer.data()), !ws_.got_text()});
                inboxBytes_ += inbox_.back().data.size();
            }
            received_.cancel();
        }
        readError_ = ec ? ec : boost::system::error_code(websocket::error::closed);
        readEnded_ = true;
        received_.cancel();
    }

    std::uint64_t enqueue(Outgoing message) {
        message.number = ++queued_;
        if (message.data) backlog_ += message.data->size();
        queue_.push_back(std::move(message));
        if (!writing_) writeNext();
        return queued_;
    }

    void writeNext() {
        if (queue_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        inFlight_ = std::move(queue_.front());
        queue_.pop_front();
        if (!inFlight_.data) {
            ws_.async_close(inFlight_.reason, [self = this->shared_from_this()](const boost::system::error_code&) {
                self->stopWriting({});
            });
            return;
        }
        backlog_ -= inFlight_.data->size();
        auto done = [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t = 0) {
            if (ec) {
                if (!self->ownClose_ && cutShort(ec)) {
                    // The connection was ended under the write, by its
                    // keep-alive: the end of the reading tells why.
                    self->writeCutShort_ = true;
                } else if (!self->notReading_) {
                    logger().error("error sending websocket message:", ec.message());
                }
                self->stopWriting(ec);
                return;
            }
            self->written_ = self->inFlight_.number;
            self->inFlight_ = {};
            self->writeProgress_.cancel();
            self->writeNext();
        };
        if constexpr (std::is_same_v<Stream, PlainStream>) {
            ws_.next_layer().next_layer().writeMessage(inFlight_.data, inFlight_.binary, std::move(done));
        } else {
            ws_.binary(inFlight_.binary);
            ws_.async_write(asio::buffer(*inFlight_.data), std::move(done));
        }
    }

    // Nothing more is written: the connection has ended or closed.
    void stopWriting(const boost::system::error_code& ec) {
        if (ec && !writeError_) writeError_ = ec;
        closed_ = true;
        queue_.clear();
        inFlight_ = {};
        backlog_ = 0;
        writing_ = false;
        writeProgress_.cancel();
    }

    boost::system::error_code endError() const {
        return writeError_ ? writeError_ : boost::system::error_code(websocket::error::closed);
    }

    // Whether the connection was closed beneath an operation (by the
    // stream's own time-out) rather than by the client.
    static bool cutShort(const boost::system::error_code& ec) {
        return ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
    }

    void dropAsNonReader() {
        if (notReading_) return;
        notReading_ = true;
        logger().warning("Dropping websocket client", ip, "that does not read its messages");
    }

    void drop() {
        ownClose_ = true;
        closed_ = true;
        beast::get_lowest_layer(ws_).close();
        writeProgress_.cancel();
        inboxRoom_.cancel();
    }

    Stream ws_;
    WsLimits limits_;
    asio::steady_timer deadline_;
    boost::system::error_code ignored_;

    // Reading ahead.
    bool readingAhead_ = false;
    bool finished_ = false;
    std::deque<WsMessage> inbox_;
    std::size_t inboxBytes_ = 0;
    bool readEnded_ = false;
    boost::system::error_code readError_;
    asio::steady_timer received_;
    asio::steady_timer inboxRoom_;

    // Writing: the queue behind the message in flight.
    std::deque<Outgoing> queue_;
    Outgoing inFlight_{};
    std::size_t backlog_ = 0;
    std::uint64_t queued_ = 0;
    std::uint64_t written_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    bool closed_ = false;
    // The connection's end came from this side (a drop, a queued close).
    bool ownClose_ = false;
    // A write was ended by the stream closing the connection beneath it.
    bool writeCutShort_ = false;
    // Dropped for not reading its messages.
    bool notReading_ = false;
    boost::system::error_code writeError_;
    asio::steady_timer writeProgress_;
};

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
