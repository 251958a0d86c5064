#include "UserInterface/ClientCommunication.h"

#include "dispatch/InterpretInterface.h"
#include "dispatch/Request.h"
#include "UserInterface/requestReadError.h"
#include "UserInterface/forwardProof.h"
#include "UserInterface/httpServerCore.h"
#include "common/mapNotation.h"
#include "UserInterface/postBody.h"
#include "dispatch/replyPieces.h"
#include "logger.h"
#include "common/requestJson.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace quorral {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t headerLimit = 64 * 1024;
// How often a serving thread that waits for room in the reply budget looks
// whether its client is still there.
constexpr std::chrono::milliseconds budgetWaitStep{1000};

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

// The share of the body budget a body of this length takes: its bytes and
// what reading it may make of them (values weigh more than their text).
std::size_t bodyWeight(std::uint64_t length) {
    const std::uint64_t values = std::min<std::uint64_t>(length * 16, RequestJsonLimits{}.maxValueBytes);
    return static_cast<std::size_t>(std::min<std::uint64_t>(length + values, std::numeric_limits<std::size_t>::max()));
}

// A text as the only piece of a write, moved, not copied.
std::vector<std::string> onePiece(std::string text) {
    std::vector<std::string> pieces;
    pieces.push_back(std::move(text));
    return pieces;
}

// What a serving thread needs of a connection whose request is complete.
class Exchange {
public:
    virtual ~Exchange() = default;
    // Sends the bytes and waits until they are out. Throws when the client
    // is gone, the write timed out or the server stops.
    virtual void sendAndWait(std::string bytes) = 0;
    // The same for a chunk of a file, which is let go of once it is out.
    virtual void sendAndWait(std::shared_ptr<const std::string> chunk) = 0;
    // Takes `bytes` of the reply budget for the rest of the answer, waiting
    // for room as a plain answer does; false when the connection was
    // dropped for want of room (or the client went meanwhile).
    virtual bool holdReplyShare(std::size_t bytes) = 0;
    // Sends the head and the body's pieces and ends the connection, without
    // waiting.
    virtual void finish(std::string head, std::vector<std::string> body = {}) = 0;
    // Gives the body's share of the budget back (once).
    virtual void releaseBudget() = 0;
    // Whether the client has closed its side or the connection broke.
    virtual bool clientLeft() = 0;
};

}  // namespace

struct ClientCommunication::Server {
    class Session;

    Server(InterpretInterface& dispatcher, Options options)
        : dispatcher(dispatcher), options(std::move(options)), core("api", coreLimits(this->options)) {}
    ~Server() { core.stop(); }


    // Runs on a serving thread: one complete POST and its answer.
    void handlePost(Exchange& exchange, const std::string& body, const std::string& clientIp) {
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
                std::vector<std::string> reply = request->takeResponseToSend();
                request.reset();
                exchange.releaseBudget();
                begun = true;
                exchange.finish(std::move(head), std::move(reply));
            } else {
                exchange.releaseBudget();
                // However the answer ends before its last chunk, the
                // producer stops.
                FileReplySending sending(*request);
                // What the reply holds ahead of its client is a share of
                // the reply budget.
                if (!exchange.holdReplyShare(request->fileReply().window)) return;
                begun = true;
                exchange.sendAndWait(std::move(head));
                streamFile(exchange, *request, sending);
                exchange.finish({});
            }
        } catch (const std::exception& e) {
            exchange.releaseBudget();
            fail(exchange, e.what(), begun);
        }
    }

    // Sends each chunk the moment it is there, until the producer has
    // marked the file ready and every chunk is out.
    void streamFile(Exchange& exchange, Request& request, FileReplySending& sending) {
        std::size_t position = 0;
        while (true) {
            if (position < request.fileChunkCount()) {
                logger().info("adding response bytes");
                // Taken, not copied: the chunk leaves the reply's window
                // once it is out.
                if (auto chunk = request.takeFileChunk(position++)) exchange.sendAndWait(std::move(chunk));
                continue;
            }
            if (request.isReady()) {
                // The mark is read before this last look at the list.
                if (position < request.fileChunkCount()) continue;
                logger().info("breaking loop download");
                sending.sent();
                return;
            }
            if (core.stopped()) throw std::runtime_error("The server is stopping");
            if (exchange.clientLeft()) throw std::runtime_error("The client has gone");
            request.waitForFileBytes(position, fileWaitInterval);
        }
    }

    // The failure answer: 500 with no headers of our own and no body,
    // unless the 200 answer has begun already.
    static void fail(Exchange& exchange, const std::string& text, bool begun) {
        logger().error("Error handling request:", text);
        exchange.finish(begun ? std::string() : statusHead(500, "Internal Server Error") + "\r\n");
    }

    InterpretInterface& dispatcher;
    const Options options;
    // Serving threads waiting for room in the reply budget.
    std::atomic<std::size_t> replyWaiters{0};
    HttpServerCore core;
};

// The API's framing: one request per connection, answered in HTTP/1.0 and
// closed. While a serving thread has the request, the loop does nothing with
// the connection but the writes it is asked for; the serving thread writes a
// plain answer itself as far as the socket takes it at once.
class ClientCommunication::Server::Session final : public Exchange, public HttpSession {
public:
    Session(Server& server, tcp::socket socket)
        : HttpSession(server.core, std::move(socket), headerLimit, server.options.requestTimeout), server(server) {}

    void sendAndWait(std::string bytes) override {
        waitForWrite([bytes = std::move(bytes)](Session& me, auto done) mutable {
            me.write(onePiece(std::move(bytes)), std::move(done));
        });
    }

    void sendAndWait(std::shared_ptr<const std::string> chunk) override {
        waitForWrite([chunk = std::move(chunk)](Session& me, auto done) mutable {
            me.writeChunk(std::move(chunk), std::move(done));
        });
    }

    bool holdReplyShare(std::size_t bytes) override {
        ByteBudget& budget = core.replyBudget;
        const std::size_t share = std::min(bytes, budget.capacity);
        if (budget.tryTake(share)) {
            replyShare = share;
            return true;
        }
        if (server.replyWaiters.fetch_add(1) >= server.options.maxReplyWaiters) {
            server.replyWaiters.fetch_sub(1);
            return dropForWantOfRoom("no room for the answer");
        }
        // A thread whose client goes while it waits is free again within
        // a look.
        const bool granted = replyWait.take(budget, share, server.options.requestTimeout,
                                            [this] { return clientLeft(); }, budgetWaitStep);
        if (granted) replyShare = share;
        server.replyWaiters.fetch_sub(1);
        if (!granted && clientLeft()) {
            net::post(tcp.get_executor(), [me = self<Session>()] { me->tcp.close(); });
            return false;
        }
        return granted || dropForWantOfRoom("no room for the answer within the write time");
    }

    void finish(std::string head, std::vector<std::string> body) override {
        body.insert(body.begin(), std::move(head));
        if (!tlsStream && writeAtOnce(body)) {
            replyPieces::giveBack(body);
            return;
        }
        std::size_t size = 0;
        for (const auto& piece : body) size += piece.size();
        if (!holdReplyShare(size)) {
            // A refused answer may be many megabytes: they go back to the
            // system now rather than stay with the allocator.
            body = {};
            ::malloc_trim(0);
            return;
        }
        net::post(tcp.get_executor(),
                  [me = self<Session>(), pieces = std::move(body)]() mutable { me->answer(std::move(pieces)); });
    }

    void releaseBudget() override { bodyShare.release(); }

    bool clientLeft() override {
        std::lock_guard lock(writeMutex);  // abort() closes only after it
        if (aborted) return true;
        pollfd watched{tcp.socket().native_handle(), POLLRDHUP, 0};
        return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

private:
    void begin(Clock::time_point firstDeadline) override {
        deadline = firstDeadline;
        readHeader();
    }

    // A write of a serving thread: `start(*this, done)` runs on the loop and
    // calls `done` with the outcome; the thread waits for it. Throws when
    // the client is gone, the write timed out or the server stops.
    template <class Start>
    void waitForWrite(Start start) {
        std::unique_lock lock(writeMutex);
        if (aborted) throw std::runtime_error("The server is stopping");
        writing = true;
        writeError = {};
        lock.unlock();
        net::post(tcp.get_executor(), [me = self<Session>(), start = std::move(start)]() mutable {
            start(*me, [me](beast::error_code ec) {
                {
                    std::lock_guard lock(me->writeMutex);
                    me->writing = false;
                    me->writeError = ec;
                }
                me->writeDone.notify_all();
            });
        });
        lock.lock();
        writeDone.wait(lock, [this] { return !writing || aborted; });
        if (aborted) throw std::runtime_error("The server is stopping");
        if (writeError) throw beast::system_error(writeError);
    }

    // Ends the connection whose answer found no room; always false.
    bool dropForWantOfRoom(const char* why) {
        if (!aborting()) logger().error("Error handling request:", why);
        net::post(tcp.get_executor(), [me = self<Session>()] { me->tcp.close(); });
        return false;
    }

    void readHeader() {
        parser.emplace(headerLimit, server.options.maxBodyBytes);
        withStream([this](auto& stream) {
            http::async_read_header(stream, buffer, *parser,
                                    [me = self<Session>()](beast::error_code ec, std::size_t) { me->onHeader(ec); });
        });
    }

    void onHeader(beast::error_code ec) {
        if (ec == http::error::body_limit || ec == http::error::bad_content_length) {
            // Refused before the body is read.
            return failHere(ec.message());
        }
        if (ec) {
            if (!clientGone(ec)) answer(errorAnswer(400, "Bad Request", "Bad request (" + ec.message() + ")"));
            return;
        }
        const auto method = parser->get().method();
        if (method == http::verb::options) {
            return answer(statusHead(200, "OK") +
                          "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
                          "Access-Control-Allow-Headers: Content-Type\r\n\r\n");
        }
        if (method != http::verb::post) {
            return answer(errorAnswer(
                501, "Not Implemented",
                "Unsupported method (" + quotedText(std::string(parser->get().method_string())) + ")"));
        }
        const auto length = parser->content_length();
        if (!length) return failHere("The request has no Content-Length");
        const auto& head = parser->get();
        const auto xRealIp = head["X-Real-IP"];
        const auto proof = head[beast::string_view(forwardProofHeader.data(), forwardProofHeader.size())];
        clientIp = clientAddress(peer, std::string_view(xRealIp.data(), xRealIp.size()),
                                 std::string_view(proof.data(), proof.size()));
        // The body is read once its share of the budget is free (and this
        // client holds no more than its part of it); the request's deadline
        // runs on meanwhile.
        auto me = self<Session>();
        bodyShare.take(
            bodyWeight(*length), clientIp, tcp.get_executor(), deadline,
            [me] { return me->tcp.socket().is_open(); },
            [me] { me->continueToBody(me->deadline, [me] { me->readBody(); }); }, [me] { me->tcp.close(); });
    }

    void readBody() {
        if (Clock::now() >= deadline || !tcp.socket().is_open()) return;
        if (parser->is_done()) return handOver();
        tcp.expires_at(deadline);
        withStream([this](auto& stream) {
            http::async_read(stream, buffer, *parser, [me = self<Session>()](beast::error_code ec, std::size_t) {
                if (!ec) return me->handOver();
                if (!clientGone(ec)) me->failHere(ec.message());
            });
        });
    }

    // The request is complete: a serving thread takes it from here.
    void handOver() {
        tcp.expires_never();
        requestRead = true;
        auto message = parser->release();
        parser.reset();
        // One request per connection: what follows it is never read.
        bytesAfterRequest(buffer.size() > 0);
        buffer = requestBuffer(headerLimit);
        core.serve([me = self<Session>(), body = std::move(message.body())] {
            me->server.handlePost(*me, body, me->clientIp);
        });
    }

    // A failure found on the loop, before the request reached a serving thread.
    void failHere(const std::string& text) {
        logger().error("Error handling request:", text);
        answer(statusHead(500, "Internal Server Error") + "\r\n");
    }

    // Writes, within the time a write may take; `done` gets the outcome.
    // The pieces go out as they are, not joined.
    template <class Done>
    void write(std::vector<std::string> pieces, Done done) {
        auto owned = std::make_shared<std::vector<std::string>>(std::move(pieces));
        std::vector<net::const_buffer> buffers;
        buffers.reserve(owned->size());
        for (const auto& piece : *owned) buffers.push_back(net::buffer(piece));
        tcp.expires_after(server.options.requestTimeout);
        withStream([&](auto& stream) {
            net::async_write(stream, buffers, [me = self<Session>(), owned, done](beast::error_code ec, std::size_t) {
                replyPieces::giveBack(*owned);
                me->tcp.expires_never();
                done(ec);
            });
        });
    }

    // Writes one chunk of a file, within the time a write may take; the
    // chunk is let go of once `done` has run.
    template <class Done>
    void writeChunk(std::shared_ptr<const std::string> chunk, Done done) {
        tcp.expires_after(server.options.requestTimeout);
        const net::const_buffer bytes = net::buffer(*chunk);
        withStream([&](auto& stream) {
            net::async_write(stream, bytes, [me = self<Session>(), chunk = std::move(chunk), done](beast::error_code ec,
                                                                                                std::size_t) {
                me->tcp.expires_never();
                done(ec);
            });
        });
    }

    // Writes the last bytes, then ends the connection (reading what the
    // client still sends of a request not read whole).
    void answer(std::vector<std::string> pieces) {
        if (std::all_of(pieces.begin(), pieces.end(), [](const std::string& piece) { return piece.empty(); })) {
            return close(server.options.requestTimeout, !requestRead);
        }
        write(std::move(pieces), [me = self<Session>()](beast::error_code ec) {
            if (!ec) me->close(me->server.options.requestTimeout, !me->requestRead);
        });
    }
    void answer(std::string bytes) { answer(onePiece(std::move(bytes))); }

    Server& server;
    // The client as the request names it (postBody.h), from its head on.
    std::string clientIp;
    Clock::time_point deadline;
    // The request has been read whole (its head and body).
    bool requestRead = false;
    // A write of a serving thread under way (sendAndWait), under writeMutex.
    bool writing = false;
    beast::error_code writeError;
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
    const auto bound = starting->core.listen(options.address, listenPort, options.requestTimeout);

    if (hasServerCertificate(options.certificateFolder)) {
        std::cout << "Starting TCP server with SSL" << std::endl;
        logger().info("Starting TCP server with SSL");
        // On a TlsSetupError the listening socket closes with `starting`.
        starting->core.useTls(options.certificateFolder);
    } else {
        std::cout << "Starting TCP server without SSL" << std::endl;
        logger().info("Starting TCP server without SSL");
    }
    Server& running = *starting;
    running.core.start([&running](tcp::socket socket) -> std::shared_ptr<HttpSession> {
        return std::make_shared<Server::Session>(running, std::move(socket));
    });
    server = std::move(starting);
    return bound;
}

void ClientCommunication::stop() {
    if (!server) return;
    server->core.stop();
    server.reset();
}

}  // namespace quorral
