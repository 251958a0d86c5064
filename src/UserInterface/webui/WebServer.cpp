#include "UserInterface/webui/WebServer.h"

#include "UserInterface/acceptLoops.h"
#include "UserInterface/byteBudget.h"
#include "UserInterface/connectionThreads.h"
#include "UserInterface/httpRequestParser.h"
#include "UserInterface/requestReadError.h"
#include "UserInterface/loopShare.h"
#include "UserInterface/openConnections.h"
#include "UserInterface/serverTls.h"
#include "logger.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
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
// How long a serving thread with nothing to do is kept.
constexpr std::chrono::seconds idleThreadLifetime{60};
// A file up to this size is read whole and written with its head at once.
constexpr std::uint64_t smallFileBytes = 256 * 1024;

using Clock = std::chrono::steady_clock;

// How an answer goes out: as the request asked and whether the connection
// carries a further request.
struct Framing {
    unsigned version = 11;
    bool head = false;
    bool keepAlive = false;
};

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
          bodyBudget(this->options.bodyBudgetBytes, ByteBudget::Sharing::perClient),
          replyBudget(this->options.replyBudgetBytes) {}
    ~State() { stop(); }

    void accepted(tcp::socket socket);
    bool hasRoom() { return connections.fewerThan(maxOpen); }
    void stop();

    // Sessions leave the registry when they are destroyed, which may be as
    // late as the destruction of the members below: declared first.
    OpenConnections<Session> connections;
    std::mutex perClientMutex;
    std::map<std::string, std::size_t> perClient;  // open connections by client address
    std::size_t maxOpen = 0;

    const Handler handler;
    const LoopHandler onLoop;
    const Options options;
    std::optional<ssl::context> tls;
    ByteBudget bodyBudget;
    ByteBudget replyBudget;
    AcceptLoops loops;
    // Declared last, so its threads are joined before the rest goes.
    std::optional<ConnectionThreads> threads;
};

// One client from its first byte to the close. Everything but the handling
// of a complete request runs on the loop thread that took the client.
class WebServer::State::Session final : public std::enable_shared_from_this<Session> {
public:
    Session(State& state, tcp::socket socket, std::string peer)
        : state(state), tcp(std::move(socket)), peer(std::move(peer)), bodyShare(state.bodyBudget) {
        if (state.tls) tlsStream.emplace(tcp, *state.tls);
    }

    ~Session() {
        if (const std::size_t share = replyShare.exchange(0)) state.replyBudget.give(share);
        state.connections.remove(this);
        {
            std::lock_guard lock(state.perClientMutex);
            const auto count = state.perClient.find(peer);
            if (count != state.perClient.end() && --count->second == 0) state.perClient.erase(count);
        }
        state.loops.resume();
    }

    // On the loop, once the session is registered.
    void start() {
        const auto deadline = Clock::now() + state.options.headerTimeout;
        tcp.expires_at(deadline);
        if (!tlsStream) return readHead(deadline);
        tlsStream->async_handshake(ssl::stream_base::server, [self = shared_from_this(), deadline](beast::error_code ec) {
            if (!ec) self->readHead(deadline);
        });
    }

    // Ends the connection from any thread: the server is stopping.
    void abort() {
        replyWait.cancel();
        net::post(tcp.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            self->tcp.socket().shutdown(tcp::socket::shutdown_both, ec);
            self->tcp.close();
        });
    }

    // On a serving thread: the request's answer. It waits for its share of
    // the reply budget here, then the loop writes it.
    void answer(WebReply reply, Framing framing) {
        const std::size_t share = framing.head || reply.file ? 0 : reply.body.size();
        if (share > 0 && !replyWait.take(state.replyBudget, share, state.options.ioTimeout)) {
            net::post(tcp.get_executor(), [self = shared_from_this()] { self->tcp.close(); });
            return;
        }
        replyShare = std::min(share, state.replyBudget.capacity);
        net::post(tcp.get_executor(), [self = shared_from_this(), reply = std::move(reply), framing]() mutable {
            self->write(std::move(reply), framing);
        });
    }

    void releaseBodyShare() { bodyShare.release(); }

private:
    template <class Operation>
    void withStream(Operation operation) {
        if (tlsStream) operation(*tlsStream);
        else operation(tcp);
    }

    void readHead(Clock::time_point deadline) {
        parser.emplace(headerLimit, state.options.maxBodyBytes);
        tcp.expires_at(deadline);
        withStream([this](auto& stream) {
            http::async_read_header(stream, buffer, *parser,
                                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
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
        const std::uint64_t share = std::min<std::uint64_t>(length ? *length : state.options.maxBodyBytes,
                                                            state.bodyBudget.capacity);
        auto self = shared_from_this();
        bodyShare.take(
            static_cast<std::size_t>(share), peer, tcp.get_executor(), deadline,
            [self] { return self->tcp.socket().is_open(); }, [self] { self->readBody(); },
            [self] { self->tcp.close(); });
    }

    void readBody() {
        if (Clock::now() >= deadline || !tcp.socket().is_open()) return;
        tcp.expires_at(deadline);
        withStream([this](auto& stream) {
            http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (!ec) return self->handOver();
                if (!clientGone(ec)) self->refuse(refusalStatus(ec));
            });
        });
    }

    // The request is complete: a serving thread takes it from here.
    void handOver() {
        tcp.expires_never();
        auto message = parser->release();
        parser.reset();
        ++served;
        Framing framing;
        framing.version = message.version();
        framing.head = message.method() == http::verb::head;
        framing.keepAlive = message.keep_alive() && served < state.options.maxRequestsPerConnection;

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
                releaseBodyShare();
                return write(std::move(*reply), framing);
            }
        }
        state.threads->submit([self = shared_from_this(), request = std::move(request), framing]() mutable {
            WebReply reply;
            try {
                reply = self->state.handler(request);
            } catch (const std::exception& e) {
                logger().error("Web UI handler failed:", e.what());
                reply = WebReply::error(500);
            }
            request = WebRequest();
            self->releaseBodyShare();
            self->answer(std::move(reply), framing);
        });
    }

    // An error page for a request that could not be read; the connection ends.
    void refuse(unsigned status) {
        Framing framing;
        framing.version = parser && parser->is_header_done() ? parser->get().version() : 11;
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
        tcp.expires_after(state.options.ioTimeout);
        auto done = [self = shared_from_this(), keepAlive = framing.keepAlive](beast::error_code ec) {
            self->tcp.expires_never();
            if (const std::size_t share = self->replyShare.exchange(0)) self->state.replyBudget.give(share);
            if (ec) return;
            if (!keepAlive) return self->close();
            self->readHead(Clock::now() + self->state.options.keepAliveTimeout);
        };
        if (framing.head) {
            struct Head {
                http::response<http::empty_body> message;
                http::response_serializer<http::empty_body> serializer{message};
            };
            auto head = std::make_shared<Head>();
            fillHead(head->message, reply, framing);
            head->message.content_length(reply.file ? reply.file->size() : reply.body.size());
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

    // Takes the reply budget's share for a file read whole on the loop; false
    // (nothing taken) when it does not fit now: the file is sent as it is read.
    bool holdReplyShare(std::uint64_t size) {
        const auto share = static_cast<std::size_t>(size);
        if (replyShare != 0 || !state.replyBudget.tryTake(share)) return false;
        replyShare = share;
        return true;
    }

    void close() {
        if (tlsStream) {
            tcp.expires_after(tlsShutdownTimeout);
            tlsStream->async_shutdown([self = shared_from_this()](beast::error_code) { self->tcp.close(); });
            return;
        }
        beast::error_code ec;
        tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    State& state;
    beast::tcp_stream tcp;
    std::optional<ssl::stream<beast::tcp_stream&>> tlsStream;
    const std::string peer;
    Clock::time_point deadline;  // of the body being read
    beast::flat_buffer buffer = requestBuffer(headerLimit);
    std::optional<HttpRequestParser> parser;
    unsigned served = 0;
    LoopShare bodyShare;
    // The share of the reply budget held while the answer is written.
    std::atomic<std::size_t> replyShare{0};
    BudgetWait replyWait;
};

void WebServer::State::accepted(tcp::socket socket) {
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    std::string peer = remote.address().to_string();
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
            if (!tls) {
                static constexpr std::string_view busy =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                socket.write_some(net::buffer(busy.data(), busy.size()), ec);
            }
            socket.shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        ++count;
    }
    // Counted from here on: the session gives its place back when it ends.
    auto session = std::make_shared<Session>(*this, std::move(socket), std::move(peer));
    if (connections.add(session)) session->start();
}

void WebServer::State::stop() {
    if (!connections.stopAll()) return;
    loops.closeAcceptors();
    // Requests being served run to their end; their answers find the
    // connections closed.
    if (threads) threads->stop();
    loops.join();
    // The sessions still held end here, while the rest of the state is there
    // for their ends.
    bodyBudget.dropWaiting();
    replyBudget.dropWaiting();
    loops.release();
}

WebServer::WebServer(Handler handler, LoopHandler onLoop)
    : handler_(std::move(handler)), onLoop_(std::move(onLoop)) {}

WebServer::~WebServer() { stop(); }

std::uint16_t WebServer::start(std::uint16_t port, Options options) {
    auto state = std::make_unique<State>(handler_, onLoop_, std::move(options));
    if (state->options.certificateFolder) {
        state->tls.emplace(serverTlsContext(*state->options.certificateFolder));
    }
    const auto bound = state->loops.listen("0.0.0.0", port, state->options.loopThreads, state->options.headerTimeout);
    state->maxOpen = openClientBound(state->options.maxOpenConnections);
    state->threads.emplace(state->options.maxConnections, idleThreadLifetime);
    state->threads->start();
    State& running = *state;
    running.loops.start([&running](AcceptLoops::Loop&, tcp::socket socket) { running.accepted(std::move(socket)); },
                        [&running] { return running.hasRoom(); });
    state_ = std::move(state);
    return bound;
}

void WebServer::stop() {
    if (!state_) return;
    state_->stop();
    state_.reset();
}

}  // namespace quorral
