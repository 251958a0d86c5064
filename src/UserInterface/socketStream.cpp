/*
 * Gives a non-blocking socket blocking reads and writes with a time limit. Both directions share
 * transfer(), which tries the system call first and polls only when the socket is not ready. The
 * deadline is looked at just before a wait, so data already there is taken even when the deadline
 * has passed.
 */
#include "UserInterface/socketStream.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace quorral {

SocketStream::SocketStream(int fd, executor_type executor) : fd(fd), executor(executor) {}

SocketStream::~SocketStream() { ::close(fd); }

// Stores a fixed point in time: later transfers use up the same allowance and do not renew it.
void SocketStream::expires_after(std::chrono::steady_clock::duration duration) {
    deadline = std::chrono::steady_clock::now() + duration;
}

void SocketStream::expires_never() { deadline.reset(); }

void SocketStream::shutdownSend() noexcept { ::shutdown(fd, SHUT_WR); }

std::size_t SocketStream::transfer(bool reading, const Pieces& pieces, boost::system::error_code& ec) {
    ec = {};
    // Without this, an empty read would return 0 from recvmsg and be taken for the end of the
    // stream.
    if (pieces.count == 0) return 0;
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces.vector.data());
    message.msg_iovlen = pieces.count;
    while (true) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // could end the process.
        const ssize_t done = reading ? ::recvmsg(fd, &message, 0) : ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (done > 0) return static_cast<std::size_t>(done);
        if (done == 0 && reading) {
            ec = boost::asio::error::eof;
            return 0;
        }
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = boost::system::error_code(errno, boost::system::system_category());
            return 0;
        }
        // Nothing to take or no room: wait for the peer, up to the deadline.
        int timeout = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                ec = boost::beast::error::timeout;
                return 0;
            }
            timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        pollfd waitFor{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
        const int ready = ::poll(&waitFor, 1, timeout);
        // An interrupted poll goes round the loop again, where the time left is worked out anew.
        if (ready < 0 && errno != EINTR) {
            ec = boost::system::error_code(errno, boost::system::system_category());
            return 0;
        }
        if (ready == 0) {
            ec = boost::beast::error::timeout;
            return 0;
        }
    }
}

}  // namespace quorral
