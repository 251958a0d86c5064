#include "UserInterface/webui/WebServer.h"

#include "UserInterface/serverTls.h"
#include "logger.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <unistd.h>

namespace quorral {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct WebServer::State {
    net::io_context acceptContext;
    tcp::acceptor acceptor{acceptContext};
    std::optional<net::ssl::context> tls;
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t active = 0;
    bool stopping = false;
    WebServer::Handler handler;
    WebServer::Options options;
};

namespace {

// Runs one asynchronous step on the connection's own context and waits for it.
template <class Start>
beast::error_code step(net::io_context& context, Start start) {
    beast::error_code result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    context.restart();
    context.run();
    return result;
}

template <class Stream>
beast::tcp_stream& lowest(Stream& stream) {
    return beast::get_lowest_layer(stream);
}

template <class Stream, class Message>
beast::error_code writeMessage(net::io_context& context, Stream& stream, Message& message,
                               std::chrono::milliseconds timeout) {
    lowest(stream).expires_after(timeout);
    return step(context, [&](auto done) { http::async_write(stream, message, done); });
}

// Sends `reply` as the answer to `request`; false when the connection must end.
template <class Stream>
bool sendReply(net::io_context& context, Stream& stream, const http::request<http::string_body>& request,
               WebReply& reply, std::chrono::milliseconds timeout) {
    const bool keepAlive = request.keep_alive();
    const auto status = static_cast<http::status>(reply.status);
    auto fillHead = [&](auto& head) {
        for (const auto& field : reply.headers) head.set(field.name_string(), field.value());
        head.keep_alive(keepAlive);
    };
    beast::error_code ec;
    if (request.method() == http::verb::head) {
        http::response<http::empty_body> head{status, request.version()};
        fillHead(head);
        head.content_length(reply.file ? reply.file->size() : reply.body.size());
        http::response_serializer<http::empty_body> serializer{head};
        lowest(stream).expires_after(timeout);
        ec = step(context, [&](auto done) { http::async_write_header(stream, serializer, done); });
    } else if (reply.file) {
        http::response<http::file_body> message{status, request.version()};
        fillHead(message);
        message.body() = std::move(*reply.file);
        message.prepare_payload();
        ec = writeMessage(context, stream, message, timeout);
    } else {
        http::response<http::string_body> message{status, request.version()};
        fillHead(message);
        message.body() = std::move(reply.body);
        message.prepare_payload();
        ec = writeMessage(context, stream, message, timeout);
    }
    return !ec && keepAlive;
}

template <class Stream>
void session(net::io_context& context, Stream& stream, const std::string& peer, const WebServer::Handler& handler,
             const WebServer::Options& options) {
    beast::flat_buffer buffer;
    for (unsigned served = 0; served < options.maxRequestsPerConnection; ++served) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(options.maxBodyBytes);
        // An idle kept-alive connection waits only briefly for its next request.
        lowest(stream).expires_after(served == 0 ? options.ioTimeout
                                                 : std::min(options.ioTimeout, options.keepAliveTimeout));
        if (step(context, [&](auto done) { http::async_read(stream, buffer, parser, done); })) return;
        auto request = parser.release();

        WebRequest webRequest;
        webRequest.method = request.method();
        const auto targetView = request.target();
        const std::string_view target(targetView.data(), targetView.size());
        webRequest.path = std::string(target.substr(0, target.find('?')));
        webRequest.headers = request.base();
        webRequest.body = std::move(request.body());
        webRequest.peer = peer;

        WebReply reply;
        try {
            reply = handler(webRequest);
        } catch (const std::exception& e) {
            logger().error("Web UI handler failed:", e.what());
            reply = WebReply::error(500);
        }
        if (served + 1 == options.maxRequestsPerConnection) request.keep_alive(false);
        if (!sendReply(context, stream, request, reply, options.ioTimeout)) return;
    }
}

}  // namespace

namespace {

void serveConnection(const std::shared_ptr<WebServer::State>& state, int socketHandle);

}  // namespace

WebServer::WebServer(Handler handler) : handler_(std::move(handler)) {}

WebServer::~WebServer() { stop(); }

std::uint16_t WebServer::start(std::uint16_t port, Options options) {
    auto state = std::make_shared<State>();
    state->handler = handler_;
    state->options = std::move(options);
    if (state->options.certificateFolder) {
        state->tls.emplace(net::ssl::context::tls_server);
        state->tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                                net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                                net::ssl::context::no_tlsv1_1);
        loadServerCertificate(*state->tls, *state->options.certificateFolder);
    }
    const tcp::endpoint endpoint(net::ip::make_address_v4("0.0.0.0"), port);
    state->acceptor.open(endpoint.protocol());
    state->acceptor.set_option(net::socket_base::reuse_address(true));
    state->acceptor.bind(endpoint);
    state->acceptor.listen();
    const auto bound = state->acceptor.local_endpoint().port();
    state_ = state;
    acceptLoop(state);
    acceptThread_ = std::thread([state] { state->acceptContext.run(); });
    return bound;
}

void WebServer::acceptLoop(const std::shared_ptr<State>& state) {
    state->acceptor.async_accept([state](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == net::error::operation_aborted || !state->acceptor.is_open()) return;
            acceptLoop(state);
            return;
        }
        {
            std::lock_guard lock(state->mutex);
            if (state->stopping) return;
            if (state->active >= state->options.maxConnections) {
                // Over the bound: a short refusal, written without waiting.
                static constexpr std::string_view busy =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                beast::error_code ignored;
                socket.non_blocking(true, ignored);
                socket.write_some(net::buffer(busy.data(), busy.size()), ignored);
                acceptLoop(state);
                return;
            }
            ++state->active;
        }
        const int handle = socket.release();
        std::thread([state, handle] {
            try {
                serveConnection(state, handle);
            } catch (const std::exception& e) {
                logger().error("Web UI connection failed:", e.what());
            }
            std::lock_guard lock(state->mutex);
            --state->active;
            state->idle.notify_all();
        }).detach();
        acceptLoop(state);
    });
}

namespace {

void serveConnection(const std::shared_ptr<WebServer::State>& state, int socketHandle) {
    const auto& handler = state->handler;
    const auto& options = state->options;
    net::io_context context;
    tcp::socket socket(context);
    beast::error_code ec;
    socket.assign(tcp::v4(), socketHandle, ec);
    if (ec) {
        ::close(socketHandle);
        return;
    }
    const auto peerEndpoint = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string() : peerEndpoint.address().to_string();
    if (!state->tls) {
        beast::tcp_stream stream(std::move(socket));
        session(context, stream, peer, handler, options);
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *state->tls);
    lowest(stream).expires_after(options.ioTimeout);
    if (step(context, [&](auto done) { stream.async_handshake(net::ssl::stream_base::server, done); })) return;
    session(context, stream, peer, handler, options);
    lowest(stream).expires_after(std::chrono::seconds(2));
    step(context, [&](auto done) { stream.async_shutdown(done); });
}

}  // namespace

void WebServer::stop() {
    auto state = state_;
    if (!state) return;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping) return;
        state->stopping = true;
    }
    net::post(state->acceptContext, [state] {
        beast::error_code ignored;
        state->acceptor.close(ignored);
    });
    if (acceptThread_.joinable()) acceptThread_.join();
    // Connections still busy after the grace time end on their own: they
    // hold the shared state, not this object.
    std::unique_lock lock(state->mutex);
    state->idle.wait_for(lock, stopGrace, [&] { return state->active == 0; });
}

}  // namespace quorral
