/*
 * Carries each HTTP client from its accepted socket to the close and holds what the clients of one
 * server share. HttpServerCore::start() has a session made for each socket, registers it and
 * starts it; after the TLS handshake, if any, the session calls begin(), where the derived class
 * takes over. A session lives as long as something holds its shared pointer, mostly its pending
 * callbacks, and its destructor gives back its budget shares and its place. Work on the socket
 * stays on the client's loop, except for writeAtOnce() on a serving thread.
 */
#include "UserInterface/httpServerCore.h"

#include "dispatch/replyPieces.h"
#include "UserInterface/serverTls.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <vector>

namespace quorral {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {
// How long a serving thread with nothing to do is kept (the last one stays):
// after a burst of clients, or clients that went, the threads they had are
// gone within seconds.
constexpr std::chrono::seconds idleThreadLifetime{3};
}  // namespace

HttpSession::HttpSession(HttpServerCore& core, tcp::socket socket, std::size_t headerLimit,
                         std::chrono::milliseconds firstTimeout)
    : core(core),
      tcp(std::move(socket)),
      buffer(requestBuffer(headerLimit)),
      bodyShare(core.bodyBudget),
      firstTimeout_(firstTimeout) {
    beast::error_code ec;
    // Fails when the client has already gone; peer then stays empty.
    const auto remote = tcp.socket().remote_endpoint(ec);
    if (!ec) peer = remote.address().to_string();
    if (core.tls_) tlsStream.emplace(tcp, *core.tls_);
}

HttpSession::~HttpSession() {
    bodyShare.release();
    // The exchange leaves zero behind, so a share is given back once, whoever takes it out.
    if (const std::size_t share = replyShare.exchange(0)) core.replyBudget.give(share);
    // The place has to be free before resume(), or the loops would still count this session
    // against the bound.
    core.connections_.remove(this);
    core.loops_.resume();
}

void HttpSession::start() {
    const auto deadline = Clock::now() + firstTimeout_;
    tcp.expires_at(deadline);
    if (!tlsStream) return begin(deadline);
    tlsStream->async_handshake(ssl::stream_base::server,
                               [self = shared_from_this(), deadline](beast::error_code ec) {
                                   // After a failed handshake no further operation is started, so
                                   // this callback's reference goes and the session can end.
                                   if (!ec) self->begin(deadline);
                               });
}

void HttpSession::abort() {
    {
        // Setting the flag under the lock keeps a thread that has just checked it from missing the
        // notification below.
        std::lock_guard lock(writeMutex);
        aborted = true;
    }
    writeDone.notify_all();
    replyWait.cancel();
    // The socket belongs to its loop, so it is closed there; self keeps the session alive until
    // then.
    net::post(tcp.get_executor(), [self = shared_from_this()] {
        beast::error_code ec;
        self->tcp.socket().shutdown(tcp::socket::shutdown_both, ec);
        self->tcp.close();
    });
}

bool HttpSession::aborting() {
    std::lock_guard lock(writeMutex);
    return aborted;
}

void HttpSession::close(std::chrono::milliseconds tlsTimeout, bool linger) {
    if (tlsStream) {
        // The client's records after the close are TLS's to read: what
        // follows its own close is dropped below.
        tcp.expires_after(tlsTimeout);
        tlsStream->async_shutdown([self = shared_from_this()](beast::error_code ec) {
            self->tcp.expires_never();
            // Other errors, such as a client that dropped the connection without a TLS close of
            // its own, still go on to the orderly end.
            if (ec == beast::error::timeout || !self->tcp.socket().is_open()) return;
            self->endSending(true);
        });
        return;
    }
    endSending(linger);
}

void HttpSession::endSending(bool alwaysLinger) {
    beast::error_code ec;
    tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    // When neither holds, nothing is left pending, and the socket closes once the last reference
    // to the session goes.
    if (alwaysLinger || unreadInput()) linger(Clock::now() + lingerTimeout);
}

bool HttpSession::unreadInput() {
    int waiting = 0;
    return buffer.size() > 0 || unreadAfterRequest_ ||
           (::ioctl(tcp.socket().native_handle(), FIONREAD, &waiting) == 0 && waiting > 0);
}

void HttpSession::linger(Clock::time_point until) {
    // Emptying the buffer first lets the 16 KiB below fit within the bound that requestBuffer()
    // set. The bytes read are not committed, so each read overwrites the last.
    buffer.consume(buffer.size());
    tcp.expires_at(until);
    tcp.async_read_some(buffer.prepare(16 * 1024), [self = shared_from_this(), until](beast::error_code ec,
                                                                                       std::size_t) {
        if (ec) return self->tcp.close();  // the client's end, a break or the time is over
        // The same end time is passed on, so a client that keeps sending cannot stretch it.
        self->linger(until);
    });
}

void HttpSession::continueToBody(Clock::time_point deadline, std::function<void()> next) {
    const auto& head = parser->get();
    if (parser->is_done() || head.version() < 11 || buffer.size() > 0 ||
        !beast::iequals(head[http::field::expect], "100-continue")) {
        return next();
    }
    // Static because async_write refers to these bytes after this function has returned.
    static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
    tcp.expires_at(deadline);
    withStream([&](auto& stream) {
        net::async_write(stream, net::buffer(goOn.data(), goOn.size()),
                         [self = shared_from_this(), next = std::move(next)](beast::error_code ec, std::size_t) {
                             if (!ec) next();
                         });
    });
}

bool HttpSession::writeAtOnce(std::vector<std::string>& pieces) {
    std::lock_guard lock(writeMutex);  // abort() closes only after it
    if (aborted) return true;
    std::vector<net::const_buffer> buffers;
    buffers.reserve(pieces.size());
    std::size_t total = 0;
    for (const auto& piece : pieces) {
        buffers.push_back(net::buffer(piece));
        total += piece.size();
    }
    boost::system::error_code ec;
    std::size_t sent = sendNow(buffers, ec);
    if (ec) return true;  // the client is gone
    if (sent == total) {
        ::shutdown(tcp.socket().native_handle(), SHUT_WR);
        if (unreadInput()) {
            // Lingering reads asynchronously, which is the loop's work, while this runs on a
            // serving thread.
            net::post(tcp.get_executor(), [self = shared_from_this()] { self->linger(Clock::now() + lingerTimeout); });
        }
        return true;
    }
    // With pieces of 100, 50 and 200 bytes and 120 sent, the first is given back, 20 bytes are cut
    // from the second, and 30 and 200 bytes are left for the caller.
    std::size_t next = 0;  // the first piece not wholly out
    while (next < pieces.size() && sent >= pieces[next].size()) sent -= pieces[next++].size();
    for (std::size_t at = 0; at < next; ++at) replyPieces::giveBack(std::move(pieces[at]));
    pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(next));
    if (!pieces.empty()) pieces.front().erase(0, sent);
    return false;
}

std::size_t HttpSession::sendNow(std::span<const net::const_buffer> buffers, boost::system::error_code& ec) {
    const int descriptor = tcp.socket().native_handle();
    std::size_t sent = 0;
    std::size_t next = 0;    // the first buffer not wholly out
    std::size_t offset = 0;  // bytes of it out
    while (true) {
        // One call sends at most 64 buffers; the next round goes on with the rest.
        std::array<iovec, 64> vector{};
        std::size_t count = 0;
        for (std::size_t at = next; at < buffers.size() && count < vector.size(); ++at) {
            const std::size_t skip = at == next ? offset : 0;
            // Empty buffers take no slot, so a count of zero means that everything is out.
            if (buffers[at].size() > skip) {
                vector[count++] = {static_cast<char*>(const_cast<void*>(buffers[at].data())) + skip,
                                   buffers[at].size() - skip};
            }
        }
        if (count == 0) return sent;
        msghdr message{};
        message.msg_iov = vector.data();
        message.msg_iovlen = count;
        // MSG_DONTWAIT keeps the call from blocking whatever the socket's mode; MSG_NOSIGNAL makes
        // a closed connection an error instead of a SIGPIPE.
        const ssize_t out = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (out < 0) {
            if (errno == EINTR) continue;
            // A full socket leaves ec alone; the caller knows it by the smaller count returned.
            if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
            return sent;
        }
        sent += static_cast<std::size_t>(out);
        std::size_t left = static_cast<std::size_t>(out);
        // With buffers of 100 and 50 bytes, 30 of the first already out and 90 sent now, 70 finish
        // the first and the other 20 become the offset in the second.
        while (next < buffers.size() && left >= buffers[next].size() - offset) {
            left -= buffers[next].size() - offset;
            offset = 0;
            ++next;
        }
        offset += left;
    }
}

// loops_ is named from the member name_, as the parameter has been moved from by then; this relies
// on name_ being declared before loops_.
HttpServerCore::HttpServerCore(std::string name, Limits limits)
    : bodyBudget(limits.bodyBudgetBytes, ByteBudget::Sharing::perClient),
      replyBudget(limits.replyBudgetBytes),
      name_(std::move(name)),
      limits_(limits),
      loops_(name_ + "-loop") {}

HttpServerCore::~HttpServerCore() { stop(); }

std::uint16_t HttpServerCore::listen(const std::string& address, std::uint16_t port,
                                     std::chrono::milliseconds deferAccept) {
    return loops_.listen(address, port, limits_.loopThreads, deferAccept);
}

// Has to come before the first client is taken: a session looks for the context when it is
// constructed, and speaks plain TCP without one.
void HttpServerCore::useTls(const std::filesystem::path& folder) { tls_.emplace(serverTlsContext(folder)); }

void HttpServerCore::start(MakeSession make) {
    maxOpen_ = openClientBound(limits_.maxOpenConnections);
    // The serving threads run before the loops do, so that a first request finds them there.
    threads_.emplace(limits_.servingThreads, idleThreadLifetime, name_ + "-serve");
    threads_->start();
    loops_.start(
        [this, make = std::move(make)](AcceptLoops::Loop&, tcp::socket socket) {
            auto session = make(std::move(socket));
            // A session that the registry refuses is never started and goes with this pointer.
            if (session && connections_.add(session)) session->start();
        },
        [this] { return connections_.fewerThan(maxOpen_); });
}

// threads_ is empty until start() has made it, so nothing may be served before that.
void HttpServerCore::serve(ConnectionThreads::Job job) { threads_->submit(std::move(job)); }

void HttpServerCore::stop() {
    // The open connections are ended first because threads_->stop() waits for running jobs and
    // does not interrupt them.
    if (!connections_.stopAll()) return;
    loops_.closeAcceptors();
    // Serving threads see the abort at their next write or wait.
    if (threads_) threads_->stop();
    // The loops outlast the serving threads, whose last jobs may still post work to them.
    loops_.join();
    // The sessions still held end here, while the rest of the server is
    // there for their ends: first those waiting for their share of a
    // budget, then those held by what is left on the loops.
    bodyBudget.dropWaiting();
    replyBudget.dropWaiting();
    loops_.release();
}

}  // namespace quorral
