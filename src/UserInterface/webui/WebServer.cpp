#include "UserInterface/webui/WebServer.h"

#include "UserInterface/httpServerCore.h"
#include "UserInterface/requestReadError.h"
#include "logger.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <poll.h>

#include <array>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorral {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t headerLimit = 16 * 1024;
// How long a TLS client may take for the close.
constexpr std::chrono::seconds tlsShutdownTimeout{2};
// A file up to this size is read whole and written with its head at once.
constexpr std::uint64_t smallFileBytes = 256 * 1024;
// How often a serving thread that passes on a streamed reply looks whether
// its client is still there, while it waits for the stream.
constexpr std::chrono::milliseconds lookEvery{250};

using Clock = std::chrono::steady_clock;

// How an answer goes out: as the request asked and whether the connection
// carries a further request.
struct Framing {
    unsigned version = 11;
    bool head = false;
    bool keepAlive = false;
    // The connection ends before what the client may have sent after this
    // request was read: what still comes is read and dropped (see close()).
    bool lingerAtClose = false;
};

// The line that opens a chunk of `bytes` bytes.
std::string chunkHead(std::size_t bytes) {
    std::array<char, 24> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), bytes, 16).ptr;
    return std::string(text.data(), end) + "\r\n";
}

// The server's answer to a request it could not read.
unsigned refusalStatus(const beast::error_code& ec) {
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
    return 400;
}

}  // namespace

struct WebServer::State {
    class Session;

    State(Handler handler, LoopHandler onLoop, Options options)
        : handler(std::move(handler)),
          onLoop(std::move(onLoop)),
          options(std::move(options)),
          core("ui", coreLimits(this->options)) {}
    ~State() { core.stop(); }


    // One connection counted for its client address, from the moment it is
    // taken; it is uncounted exactly once, when this goes (with its session,
    // however the connection ended, or at once when no session was made).
    class CountedClient {
    public:
        CountedClient(State& state, std::string address) : state_(&state), address_(std::move(address)) {}
        CountedClient(CountedClient&& other) noexcept
            : state_(std::exchange(other.state_, nullptr)), address_(std::move(other.address_)) {}
        CountedClient& operator=(CountedClient&&) = delete;
        ~CountedClient() {
            if (state_) state_->uncount(address_);
        }
        const std::string& address() const { return address_; }

    private:
        State* state_;
        std::string address_;
    };

    // The session of a client just taken, or none when its address holds
    // its share of the connections already.
    std::shared_ptr<HttpSession> accepted(tcp::socket socket);
    void uncount(const std::string& address);

    std::mutex perClientMutex;
    std::map<std::string, std::size_t> perClient;  // open connections by client address

    const Handler handler;
    const LoopHandler onLoop;
    const Options options;
    HttpServerCore core;
};

// The web UI's framing: requests one after another on a connection
// (keep-alive) until the client closes it, stays idle too long or has sent
// the most requests one connection may carry.
class WebServer::State::Session final : public HttpSession {
public:
    // `counted`: the address the connection is counted for, which is also
    // the peer's (the connection may have broken since it was read).
    Session(State& state, tcp::socket socket, CountedClient counted)
        : HttpSession(state.core, std::move(socket), headerLimit, state.options.headerTimeout),
          state(state),
          counted_(std::move(counted)) {
        peer = counted_.address();
    }

    // On a serving thread: the request's answer. It waits for its share of
    // the reply budget here, then the loop writes it.
    void answer(WebReply reply, Framing framing) {
        if (reply.stream) return passOn(std::move(reply), framing);
        const std::size_t share = framing.head || reply.file ? 0 : reply.body.size();
        if (share > 0 && !replyWait.take(core.replyBudget, share, state.options.ioTimeout)) {
            net::post(tcp.get_executor(), [me = self<Session>()] { me->tcp.close(); });
            return;
        }
        replyShare = std::min(share, core.replyBudget.capacity);
        net::post(tcp.get_executor(), [me = self<Session>(), reply = std::move(reply), framing]() mutable {
            me->write(std::move(reply), framing);
        });
    }

private:
    void begin(Clock::time_point deadline) override { readHead(deadline); }

    // Whether the client has closed its side or the connection broke; on a
    // serving thread while the loop has nothing pending on the socket.
    bool clientLeft() {
        std::lock_guard lock(writeMutex);  // abort() closes only after it
        if (aborted) return true;
        pollfd watched{tcp.socket().native_handle(), POLLRDHUP, 0};
        return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }

    // On a serving thread: a reply whose body is made while it goes out. It
    // holds its window of the reply budget while it streams (waiting for
    // room as every answer does). The loop writes the head and the body in
    // pieces, one after another, each of at most a quarter of the window and
    // each within the stream's write time; meanwhile the stream reads on as
    // long as what it has read and what is being written stay within the
    // window. A client that goes, or takes a write too slowly, ends the
    // connection; a stream that breaks resets it. The stream is let go of
    // with the end, however it comes.
    void passOn(WebReply reply, Framing framing) {
        std::shared_ptr<ReplyStream> source = std::move(reply.stream);
        const std::size_t share = std::min(source->window, core.replyBudget.capacity);
        if (!replyWait.take(core.replyBudget, share, state.options.ioTimeout, [this] { return clientLeft(); })) {
            net::post(tcp.get_executor(), [me = self<Session>()] { me->tcp.close(); });
            return;
        }
        replyShare = share;
        // Without chunks (HTTP/1.0) the body ends with the connection.
        const bool chunked = framing.version >= 11;
        if (!chunked && framing.keepAlive) {
            framing.keepAlive = false;
            framing.lingerAtClose = true;
        }
        std::string head = streamedHead(reply, framing);
        std::string pending = framing.head ? std::string() : std::move(reply.body);
        reply = WebReply();
        bool ended = framing.head;  // a HEAD's answer is its head
        const std::size_t pieceBytes = std::max<std::size_t>(source->window / 4, 1);
        bool busy = false;          // a write is under way
        std::size_t writing = 0;    // its bytes of the body
        while (true) {
            beast::error_code failed;
            {
                std::lock_guard lock(writeMutex);
                if (aborted) return;  // abort() ends the connection
                if (busy && !streamWriting) {
                    busy = false;
                    writing = 0;
                    failed = streamError;
                }
            }
            if (failed) return dropStreamed(false);  // the client went or took too long
            if (!busy && (!head.empty() || !pending.empty() || ended)) {
                const std::size_t take = std::min(pending.size(), pieceBytes);
                const bool last = ended && take == pending.size();
                std::vector<std::string> pieces;
                if (!head.empty()) pieces.push_back(std::exchange(head, {}));
                if (take > 0) {
                    if (chunked) pieces.push_back(chunkHead(take));
                    if (take == pending.size()) {
                        pieces.push_back(std::exchange(pending, {}));
                    } else {
                        pieces.push_back(pending.substr(0, take));
                        pending.erase(0, take);
                    }
                    if (chunked) pieces.emplace_back("\r\n");
                }
                if (last && chunked && !framing.head) pieces.emplace_back("0\r\n\r\n");
                busy = true;
                writing = take;
                writeStreamed(std::move(pieces), last ? nullptr : source, source->writeTime, framing);
                if (last) return;
            }
            if (!ended) {
                const auto read = source->read(pending, source->window - writing);
                if (read == ReplyStream::Read::failed) return dropStreamed(true);
                if (read == ReplyStream::Read::end) ended = true;
                if (!busy && (!pending.empty() || ended)) continue;  // written at once
            }
            if (!busy && clientLeft()) return dropStreamed(false);
            source->wait(lookEvery);  // for the stream, or the write's end (wake)
        }
    }

    // Writes pieces of a streamed reply on the loop within `time`. Without
    // `source` these are the last: the answer ends then as every answer
    // does; else the stream is woken once they are out.
    void writeStreamed(std::vector<std::string> pieces, std::shared_ptr<ReplyStream> source,
                       std::chrono::milliseconds time, Framing framing) {
        {
            std::lock_guard lock(writeMutex);
            streamWriting = true;
            streamError = {};
        }
        net::post(tcp.get_executor(), [me = self<Session>(), pieces = std::move(pieces), source = std::move(source),
                                       time, framing]() mutable {
            auto owned = std::make_shared<std::vector<std::string>>(std::move(pieces));
            std::vector<net::const_buffer> buffers;
            buffers.reserve(owned->size());
            for (const auto& piece : *owned) buffers.push_back(net::buffer(piece));
            me->tcp.expires_after(time);
            me->withStream([&](auto& stream) {
                net::async_write(stream, buffers, [me, owned, source = std::move(source), framing](
                                                      beast::error_code ec, std::size_t) {
                    if (!source) return me->written(ec, framing);
                    me->tcp.expires_never();
                    {
                        std::lock_guard lock(me->writeMutex);
                        me->streamWriting = false;
                        me->streamError = ec;
                    }
                    source->wake();
                });
            });
        });
    }

    // Ends a streamed reply before its end: closed when the client went or
    // took a write too slowly; reset when the stream broke, so that the
    // client never takes what it has for the whole body.
    void dropStreamed(bool broken) {
        net::post(tcp.get_executor(), [me = self<Session>(), broken] {
            beast::error_code ec;
            if (broken) me->tcp.socket().set_option(net::socket_base::linger(true, 0), ec);
            me->tcp.close();
        });
    }

    // The head of a streamed reply: chunked in HTTP/1.1, else without a
    // length.
    std::string streamedHead(const WebReply& reply, Framing framing) {
        http::response<http::empty_body> message;
        fillHead(message, reply, framing);
        if (framing.version >= 11) message.chunked(true);
        std::ostringstream out;
        out << message.base();
        return std::move(out).str();
    }

    void readHead(Clock::time_point deadline) {
        parser.emplace(headerLimit, state.options.maxBodyBytes);
        tcp.expires_at(deadline);
        withStream([this](auto& stream) {
            http::async_read_header(stream, buffer, *parser,
                                    [me = self<Session>()](beast::error_code ec, std::size_t) { me->onHead(ec); });
        });
    }

    void onHead(beast::error_code ec) {
        if (ec) {
            if (!clientGone(ec)) refuse(refusalStatus(ec));
            return;
        }
        deadline = Clock::now() + state.options.ioTimeout;
        if (parser->is_done()) return handOver();
        // The body is read once its share of the budget is free (and this
        // address holds no more than its part of it); its deadline runs on
        // meanwhile. A body of unknown length may take the most a body may be.
        const auto length = parser->content_length();
        const std::uint64_t share =
            std::min<std::uint64_t>(length ? *length : state.options.maxBodyBytes, core.bodyBudget.capacity);
        auto me = self<Session>();
        bodyShare.take(
            static_cast<std::size_t>(share), peer, tcp.get_executor(), deadline,
            [me] { return me->tcp.socket().is_open(); },
            [me] { me->continueToBody(me->deadline, [me] { me->readBody(); }); }, [me] { me->tcp.close(); });
    }

    void readBody() {
        if (Clock::now() >= deadline || !tcp.socket().is_open()) return;
        tcp.expires_at(deadline);
        withStream([this](auto& stream) {
            http::async_read(stream, buffer, *parser, [me = self<Session>()](beast::error_code ec, std::size_t) {
                if (!ec) return me->handOver();
                if (!clientGone(ec)) me->refuse(refusalStatus(ec));
            });
        });
    }

    // The request is complete: answered here when the loop handler can,
    // else by a serving thread.
    void handOver() {
        tcp.expires_never();
        // An HTTP/1.0 request framed by Transfer-Encoding is answered and
        // its connection closed: what came before it may have framed it
        // otherwise.
        const bool framedByCoding = parser->transferEncoded();
        auto message = parser->release();
        parser.reset();
        ++served;
        Framing framing;
        framing.version = message.version();
        framing.head = message.method() == http::verb::head;
        framing.keepAlive = message.keep_alive() && served < state.options.maxRequestsPerConnection &&
                            !(framedByCoding && message.version() < 11);
        // The last request a connection carries: further ones the client
        // has sent stay unread, and their answers are the client's to ask
        // for on a new connection.
        framing.lingerAtClose = message.keep_alive() && !framing.keepAlive;

        WebRequest request;
        request.method = message.method();
        const auto target = message.target();
        const std::string_view path(target.data(), target.size());
        request.path = std::string(path.substr(0, path.find('?')));
        request.body = std::move(message.body());
        request.headers = std::move(message.base());
        request.peer = peer;
        if (state.onLoop) {
            std::optional<WebReply> reply;
            try {
                reply = state.onLoop(request);
            } catch (const std::exception& e) {
                logger().error("Web UI handler failed:", e.what());
                reply = WebReply::error(500);
            }
            if (reply) {
                bodyShare.release();
                return write(std::move(*reply), framing);
            }
        }
        core.serve([me = self<Session>(), request = std::move(request), framing]() mutable {
            WebReply reply;
            try {
                reply = me->state.handler(request);
            } catch (const std::exception& e) {
                logger().error("Web UI handler failed:", e.what());
                reply = WebReply::error(500);
            }
            request = WebRequest();
            me->bodyShare.release();
            me->answer(std::move(reply), framing);
        });
    }

    // An error page for a request that could not be read; the connection ends.
    void refuse(unsigned status) {
        Framing framing;
        framing.version = parser && parser->is_header_done() ? parser->get().version() : 11;
        framing.lingerAtClose = true;  // the rest of the request may be on its way
        write(WebReply::error(status), framing);
    }

    template <class Message>
    void fillHead(Message& message, const WebReply& reply, Framing framing) {
        message.result(static_cast<http::status>(reply.status));
        message.version(framing.version);
        for (const auto& field : reply.headers) message.set(field.name_string(), field.value());
        message.keep_alive(framing.keepAlive);
    }

    // Writes the answer within the time a write may take, then reads the
    // next request or ends the connection.
    void write(WebReply reply, Framing framing) {
        if (reply.shared && reply.heads) {
            const std::string* head = reply.heads->head(framing.version, framing.keepAlive, [&] {
                return serializedHead(reply, framing);
            });
            if (head) return writeKept(*head, std::move(reply), framing);
        }
        tcp.expires_after(state.options.ioTimeout);
        auto done = [me = self<Session>(), framing](beast::error_code ec) {
            me->written(ec, framing);
        };
        if (framing.head) {
            struct Head {
                http::response<http::empty_body> message;
                http::response_serializer<http::empty_body> serializer{message};
            };
            auto head = std::make_shared<Head>();
            fillHead(head->message, reply, framing);
            head->message.content_length(reply.file     ? reply.file->size()
                                         : reply.shared ? reply.shared->size()
                                                        : reply.body.size());
            return withStream([&](auto& stream) {
                http::async_write_header(stream, head->serializer,
                                         [head, done](beast::error_code ec, std::size_t) { done(ec); });
            });
        }
        if (reply.file && reply.file->size() <= smallFileBytes && holdReplyShare(reply.file->size())) {
            // Read whole, so that the head and the file go out in one write.
            beast::error_code ec;
            std::string bytes(reply.file->size(), '\0');
            std::size_t got = 0;
            while (got < bytes.size() && !ec) {
                const std::size_t read = reply.file->file().read(bytes.data() + got, bytes.size() - got, ec);
                if (read == 0) break;
                got += read;
            }
            if (!ec && got == bytes.size()) {
                reply.body = std::move(bytes);
                reply.file.reset();
            } else {
                return refuse(500);
            }
        }
        if (reply.shared) {
            // Kept bytes: shared with other replies, never copied.
            auto message = std::make_shared<http::response<http::span_body<const char>>>();
            fillHead(*message, reply, framing);
            message->body() = {reply.shared->data(), reply.shared->size()};
            message->prepare_payload();
            return withStream([&](auto& stream) {
                http::async_write(stream, *message, [message, bytes = std::move(reply.shared), done](
                                                        beast::error_code ec, std::size_t) { done(ec); });
            });
        }
        if (reply.file) {
            auto message = std::make_shared<http::response<http::file_body>>();
            fillHead(*message, reply, framing);
            message->body() = std::move(*reply.file);
            message->prepare_payload();
            return withStream([&](auto& stream) {
                http::async_write(stream, *message, [message, done](beast::error_code ec, std::size_t) { done(ec); });
            });
        }
        auto message = std::make_shared<http::response<http::string_body>>();
        fillHead(*message, reply, framing);
        message->body() = std::move(reply.body);
        message->prepare_payload();
        withStream([&](auto& stream) {
            http::async_write(stream, *message, [message, done](beast::error_code ec, std::size_t) { done(ec); });
        });
    }

    // The answer is out (or the client gone): the next request is read, or
    // the connection ends.
    void written(beast::error_code ec, Framing framing) {
        tcp.expires_never();
        if (const std::size_t share = replyShare.exchange(0)) core.replyBudget.give(share);
        if (ec) return;
        if (!framing.keepAlive) return close(tlsShutdownTimeout, framing.lingerAtClose);
        readHead(Clock::now() + state.options.keepAliveTimeout);
    }

    // The head of kept bytes as the serializer writes it for this framing
    // (a HEAD's is the same as a GET's).
    std::string serializedHead(const WebReply& reply, Framing framing) {
        http::response<http::empty_body> message;
        fillHead(message, reply, framing);
        message.content_length(reply.shared->size());
        std::ostringstream out;
        out << message;
        return std::move(out).str();
    }

    // Kept bytes after their ready head, in one write: at once when the
    // socket takes them all (no timer then), else the rest within the time
    // a write may take.
    void writeKept(const std::string& head, WebReply reply, Framing framing) {
        const std::array<net::const_buffer, 2> buffers{
            net::buffer(head), framing.head ? net::const_buffer() : net::buffer(*reply.shared)};
        const std::size_t total = net::buffer_size(buffers);
        std::size_t sent = 0;
        if (!tlsStream) {
            beast::error_code ec;
            sent = sendNow(buffers, ec);
            if (ec || sent == total) return written(ec, framing);
        }
        beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(buffers);
        rest.consume(sent);
        tcp.expires_after(state.options.ioTimeout);
        withStream([&](auto& stream) {
            net::async_write(stream, rest,
                             [me = self<Session>(), heads = std::move(reply.heads), bytes = std::move(reply.shared),
                              framing](beast::error_code ec, std::size_t) {
                                 me->written(ec, framing);
                             });
        });
    }

    // Takes the reply budget's share for a file read whole on the loop; false
    // (nothing taken) when it does not fit now: the file is sent as it is read.
    bool holdReplyShare(std::uint64_t size) {
        const auto share = static_cast<std::size_t>(size);
        if (replyShare != 0 || !core.replyBudget.tryTake(share)) return false;
        replyShare = share;
        return true;
    }

    State& state;
    const CountedClient counted_;
    Clock::time_point deadline;  // of the body being read
    unsigned served = 0;
    // A write of a streamed reply under way, and how it ended (under writeMutex).
    bool streamWriting = false;
    beast::error_code streamError;
};

void WebServer::State::uncount(const std::string& address) {
    std::lock_guard lock(perClientMutex);
    const auto count = perClient.find(address);
    if (count != perClient.end() && --count->second == 0) perClient.erase(count);
}

std::shared_ptr<HttpSession> WebServer::State::accepted(tcp::socket socket) {
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return nullptr;
    const std::string peer = remote.address().to_string();
    {
        std::unique_lock lock(perClientMutex);
        std::size_t& count = perClient[peer];
        if (count >= options.maxConnectionsPerClient) {
            lock.unlock();
            // This address holds its share already: a short refusal,
            // written without waiting (a TLS client is only closed). What
            // the client sent is read first, so that the close does not
            // reset the connection under the refusal.
            socket.non_blocking(true, ec);
            std::array<char, 4096> sent;
            socket.read_some(net::buffer(sent), ec);
            if (!core.tls()) {
                static constexpr std::string_view busy =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                socket.write_some(net::buffer(busy.data(), busy.size()), ec);
            }
            socket.shutdown(tcp::socket::shutdown_send, ec);
            return nullptr;
        }
        ++count;
    }
    CountedClient counted(*this, peer);
    return std::make_shared<Session>(*this, std::move(socket), std::move(counted));
}

WebServer::WebServer(Handler handler, LoopHandler onLoop)
    : handler_(std::move(handler)), onLoop_(std::move(onLoop)) {}

WebServer::~WebServer() { stop(); }

std::uint16_t WebServer::start(std::uint16_t port, Options options) {
    auto state = std::make_unique<State>(handler_, onLoop_, std::move(options));
    if (state->options.certificateFolder) state->core.useTls(*state->options.certificateFolder);
    const auto bound = state->core.listen("0.0.0.0", port, state->options.headerTimeout);
    State& running = *state;
    running.core.start([&running](tcp::socket socket) { return running.accepted(std::move(socket)); });
    state_ = std::move(state);
    return bound;
}

void WebServer::stop() {
    if (!state_) return;
    state_->core.stop();
    state_.reset();
}

}  // namespace quorral
