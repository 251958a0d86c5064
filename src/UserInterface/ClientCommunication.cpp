#include "UserInterface/ClientCommunication.h"

#include "UserInterface/InterpretInterface.h"
#include "UserInterface/Request.h"
#include "UserInterface/connectionThreads.h"
#include "UserInterface/mapNotation.h"
#include "UserInterface/postBody.h"
#include "UserInterface/socketStream.h"
#include "logger.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

namespace quorral {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t headerLimit = 64 * 1024;

std::string httpDate() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

// The status line and the server's own headers, which every answer starts with.
std::string statusHead(int status, std::string_view reason) {
    return "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason) + "\r\nServer: Quorral\r\nDate: " +
           httpDate() + "\r\n";
}

// The server's own error answer (malformed request, unsupported method).
std::string errorAnswer(int status, std::string_view reason, const std::string& message) {
    const std::string body = message + "\n";
    return statusHead(status, reason) + "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool isHttpError(const beast::error_code& ec) { return &ec.category() == &http::make_error_code(http::error::end_of_stream).category(); }

// The client went away, timed out or the server is stopping: nothing to answer.
bool isDrop(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
           !isHttpError(ec);
}

struct Connection {
    explicit Connection(int fd) : fd(fd) {}
    const int fd;
    std::atomic<bool> aborted{false};
};

}  // namespace

struct ClientCommunication::Server {
    Server(InterpretInterface& dispatcher, Options options) : dispatcher(dispatcher), options(std::move(options)) {}

    // Runs on a connection thread: one client from its first byte to the close.
    void serve(int fd, const tcp::endpoint& remote) {
        SocketStream stream(fd, context.get_executor());
        Connection connection(fd);
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            live.insert(&connection);
        }
        // Leaves the registry before the stream closes the descriptor, so
        // stop() never shuts down a descriptor that was reused.
        struct Unregister {
            Server& server;
            Connection& connection;
            ~Unregister() {
                std::lock_guard lock(server.mutex);
                server.live.erase(&connection);
            }
        } unregister{*this, connection};
        serveConnection(stream, connection, remote.address().to_string());
    }

    void serveConnection(SocketStream& stream, Connection& connection, const std::string& peer) {
        stream.expires_after(options.requestTimeout);
        if (tls) {
            ssl::stream<SocketStream&> tlsStream(stream, *tls);
            beast::error_code ec;
            tlsStream.handshake(ssl::stream_base::server, ec);
            if (ec) return;
            exchange(tlsStream, stream, connection, peer);
            stream.expires_after(options.requestTimeout);
            tlsStream.shutdown(ec);
        } else {
            exchange(stream, stream, connection, peer);
            stream.shutdownSend();
        }
    }

    template <class Stream>
    void writeAll(Stream& stream, Connection& connection, std::string_view bytes) {
        if (connection.aborted) throw std::runtime_error("The server is stopping");
        beast::error_code ec;
        net::write(stream, net::buffer(bytes.data(), bytes.size()), ec);
        if (ec) throw beast::system_error(ec);
    }

    // One request and its answer.
    template <class Stream>
    void exchange(Stream& stream, SocketStream& tcp, Connection& connection, const std::string& peer) {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.header_limit(headerLimit);
        parser.body_limit(options.maxBodyBytes);
        beast::error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (ec == http::error::body_limit || ec == http::error::bad_content_length) {
            // Refused before the body is read.
            tcp.expires_never();
            fail(stream, connection, ec.message(), false);
            return;
        }
        if (ec) {
            if (!isDrop(ec)) {
                tcp.expires_never();
                writeQuietly(stream, connection, errorAnswer(400, "Bad Request", "Bad request (" + ec.message() + ")"));
            }
            return;
        }
        const auto method = parser.get().method();
        if (method == http::verb::options) {
            tcp.expires_never();
            writeQuietly(stream, connection,
                         statusHead(200, "OK") +
                             "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
                             "Access-Control-Allow-Headers: Content-Type\r\n\r\n");
            return;
        }
        if (method != http::verb::post) {
            tcp.expires_never();
            writeQuietly(stream, connection,
                         errorAnswer(501, "Not Implemented",
                                     "Unsupported method (" + quotedText(std::string(parser.get().method_string())) +
                                         ")"));
            return;
        }
        if (!parser.content_length()) {
            tcp.expires_never();
            fail(stream, connection, "The request has no Content-Length", false);
            return;
        }
        if (!parser.is_done()) {
            http::read(stream, buffer, parser, ec);
            if (ec) {
                if (isDrop(ec)) return;
                tcp.expires_never();
                fail(stream, connection, ec.message(), false);
                return;
            }
        }
        tcp.expires_never();
        const auto& message = parser.get();
        const auto xRealIp = message["X-Real-IP"];
        handlePost(stream, connection, message.body(),
                   clientAddress(peer, std::string_view(xRealIp.data(), xRealIp.size())));
    }

    template <class Stream>
    void handlePost(Stream& stream, Connection& connection, const std::string& body, const std::string& clientIp) {
        bool begun = false;
        try {
            auto request = Request::create(commandFromPostBody(body), clientIp);
            dispatcher.interpret_Request(*request);
            std::string head = statusHead(200, "OK");
            while (auto header = request->getHeader()) {
                logger().info("adding header", mapNotation(Json::array({header->first, header->second})));
                head += header->first + ": " + header->second + "\r\n";
            }
            head += "\r\n";
            if (!request->isFile()) {
                const std::string reply = request->get_response_to_send();
                begun = true;
                writeAll(stream, connection, head + reply);
            } else {
                begun = true;
                writeAll(stream, connection, head);
                streamFile(stream, connection, *request);
            }
        } catch (const std::exception& e) {
            fail(stream, connection, e.what(), begun);
        }
    }

    // Sends each chunk the moment it is there, until the producer has
    // marked the file ready and every chunk is out.
    template <class Stream>
    void streamFile(Stream& stream, Connection& connection, const Request& request) {
        std::size_t position = 0;
        while (true) {
            if (position < request.fileChunkCount()) {
                logger().info("adding response bytes");
                const auto chunk = request.fileChunk(position++);
                writeAll(stream, connection, *chunk);
                continue;
            }
            if (request.isReady()) {
                // The mark is read before this last look at the list.
                if (position < request.fileChunkCount()) continue;
                logger().info("breaking loop download");
                return;
            }
            if (connection.aborted) throw std::runtime_error("The server is stopping");
            request.waitForFileBytes(position, fileWaitInterval);
        }
    }

    // The failure answer: 500 with no headers of our own and no body,
    // unless the 200 answer has begun already.
    template <class Stream>
    void fail(Stream& stream, Connection& connection, const std::string& text, bool begun) {
        logger().error("Error handling request:", text);
        if (!begun) writeQuietly(stream, connection, statusHead(500, "Internal Server Error") + "\r\n");
    }

    template <class Stream>
    void writeQuietly(Stream& stream, Connection& connection, const std::string& bytes) {
        try {
            writeAll(stream, connection, bytes);
        } catch (const std::exception&) {
            // The client is gone; nothing more to tell it.
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        if (threads) threads->stopAccepting();
        {
            std::lock_guard lock(mutex);
            for (auto* connection : live) {
                connection->aborted = true;
                ::shutdown(connection->fd, SHUT_RDWR);
            }
        }
        if (threads) threads->stop();
    }

    InterpretInterface& dispatcher;
    const Options options;
    // Holds the listening socket and lends TLS streams an executor; never run.
    net::io_context context;
    tcp::acceptor acceptor{context};
    std::optional<ssl::context> tls;

    std::mutex mutex;
    bool stopping = false;
    std::set<Connection*> live;

    // Declared last, so its threads are joined before the rest goes.
    std::optional<ConnectionThreads> threads;
};

ClientCommunication::ClientCommunication(int port, InterpretInterface& interepretInterface)
    : port(port), interpret_interface(interepretInterface) {}

ClientCommunication::~ClientCommunication() { stop(); }

void ClientCommunication::initialize() {
    try {
        start(static_cast<std::uint16_t>(port));
    } catch (const std::exception& e) {
        logger().error("Error starting TCP server:", e.what());
    }
}

std::uint16_t ClientCommunication::start(std::uint16_t listenPort, const Options& options) {
    if (server) throw std::logic_error("The API server is running already");
    auto starting = std::make_unique<Server>(interpret_interface, options);
    const tcp::endpoint endpoint(net::ip::make_address_v4(options.address), listenPort);
    starting->acceptor.open(endpoint.protocol());
    starting->acceptor.set_option(net::socket_base::reuse_address(true));
    starting->acceptor.bind(endpoint);
    starting->acceptor.listen(net::socket_base::max_listen_connections);
    // A client is taken once its first bytes are there, so a thread is not
    // woken twice for each; one that sends nothing is given up by the system
    // after the time a request may take.
    const auto deferSeconds = std::chrono::ceil<std::chrono::seconds>(options.requestTimeout).count();
    const int defer = static_cast<int>(std::clamp<std::int64_t>(deferSeconds, 1, 3600));
    ::setsockopt(starting->acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);

    std::error_code ec;
    const auto cert = options.certificateFolder / "cert.pem";
    const auto key = options.certificateFolder / "key.pem";
    if (std::filesystem::exists(cert, ec) && std::filesystem::exists(key, ec)) {
        std::cout << "Starting TCP server with SSL" << std::endl;
        logger().info("Starting TCP server with SSL");
        auto& context = starting->tls.emplace(ssl::context::tls_server);
        context.use_certificate_chain_file(cert.string());
        context.use_private_key_file(key.string(), ssl::context::pem);
    } else {
        std::cout << "Starting TCP server without SSL" << std::endl;
        logger().info("Starting TCP server without SSL");
    }
    const auto bound = starting->acceptor.local_endpoint().port();
    starting->threads.emplace(starting->acceptor.native_handle(), options.maxConnections, idleThreadLifetime,
                              [running = starting.get()](int fd, const tcp::endpoint& remote) {
                                  running->serve(fd, remote);
                              });
    starting->threads->start();
    server = std::move(starting);
    return bound;
}

void ClientCommunication::stop() {
    if (!server) return;
    server->stop();
    server.reset();
}

}  // namespace quorral
