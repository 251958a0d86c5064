/*
 * Keeps one TLS connection to a host up, on a thread of its own. The loop first takes the
 * exclusive key, if there is one, then repeats: _establish_connection connects and shakes hands,
 * connection_success_ runs for as long as the connection is used, and backOff delays the next try
 * when that went badly. Stopping takes two steps: running_ is cleared for the loop and its pause,
 * and a close is posted to io_ to end network work. The stream and its context belong to that
 * thread and have no lock.
 */
#include "pellora/ConnectionManager.h"

#include "logger.h"
#include "common/boundedFile.h"
#include "pellora/exclusiveKeys.h"
#include "pellora/ioDeadline.h"
#include "common/threadName.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorral {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool isTlsError(const boost::system::error_code& error) {
    return error.category() == asio::error::get_ssl_category() ||
           error.category() == asio::ssl::error::get_stream_category();
}

}  // namespace

ConnectionManager::ConnectionManager(std::function<void()> connection_success, Options options)
    : connection_success_(std::move(connection_success)),
      options_(std::move(options)),
      reconnectDelay_(options_.reconnect_delay) {}

ConnectionManager::~ConnectionManager() { stopAndWait(); }

void ConnectionManager::stopAndWait() {
    close_connection();
    // The thread uses io_, sock_ and the callback until its loop ends, so the destructor must not
    // go on to destroy them before this join.
    if (thread_.joinable()) thread_.join();
}

void ConnectionManager::start_connection() {
    // A thread whose loop has ended is still joinable, so a second call starts nothing. running_
    // is not set back to true anywhere, so a closed manager does not connect again.
    if (thread_.joinable()) return;
    thread_ = std::jthread([this] {
        nameThisThread(options_.threadName);
        _connection_loop();
    });
}

void ConnectionManager::close_connection() {
    running_.store(false);
    {
        // The empty lock closes a gap: a pause that has just read running_ as true holds the mutex
        // until it really waits, so the notify cannot fall in between and leave it sleeping for
        // the full delay.
        std::lock_guard guard(waitMutex_);
    }
    waitWake_.notify_all();
    // The stream belongs to the manager's thread: the close runs there, at
    // once when the thread waits in an operation, else before its next one.
    asio::post(io_, [this] {
        resolver_.cancel();
        if (sock_) sock_->close();
    });
}

CloudStream& ConnectionManager::sock() {
    if (!sock_) throw std::logic_error("the cloud link has no connection");
    return *sock_;
}

void ConnectionManager::closeStream() {
    if (sock_) sock_->close();
}

bool ConnectionManager::connectTcp(TlsCloudStream& stream) {
    try {
        tcp::resolver::results_type endpoints;
        const auto resolved = runWithDeadline(
            io_, options_.connectTimeout,
            [&](auto done) {
                resolver_.async_resolve(options_.host, std::to_string(options_.port), tcp::resolver::flags(),
                                        [&endpoints, done](boost::system::error_code error, tcp::resolver::results_type found) {
                                            // Stored before done is called, so the addresses are
                                            // there when the wait ends.
                                            endpoints = std::move(found);
                                            done(error, 0);
                                        });
            },
            [&] { resolver_.cancel(); });
        if (resolved.error) throw boost::system::system_error(resolved.error);
        stream.connect(endpoints, options_.connectTimeout);
    } catch (const boost::system::system_error& e) {
        logger().error("Failed to establish connection: " + e.code().message());
        return false;
    }
    logger().info("Basic socket connection established successfully");
    return true;
}

bool ConnectionManager::_establish_connection() {
    // Every attempt has a context and a stream of its own.
    sock_.reset();
    try {
        // The old stream is gone before the context it was built with is replaced.
        ssl_context_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        sock_ = std::make_unique<TlsCloudStream>(io_, *ssl_context_, options_.ioTimeout);
    } catch (const std::exception& e) {
        logger().warning("Unexpected error during SSL setup: " + std::string(e.what()) + ".");
        return false;
    }
    if (!connectTcp(*sock_)) return false;
    // close_connection may have come during the connect; the handshake is then skipped, and the
    // loop ends without a pause.
    if (!running_.load()) return false;

    logger().info("Using SSL/TLS for production Pellora");
    try {
        const BoundedFile ca = readBoundedFile(options_.caFile, fileBounds::certificates);
        if (!ca) {
            const std::string errno_ = ca.error != 0 ? "[Errno " + std::to_string(ca.error) + "] " : "";
            throw std::runtime_error(errno_ + ca.reason(fileBounds::certificates) + ": '" + options_.caFile.string() +
                                     "'");
        }
        ssl_context_->set_default_verify_paths();
        ssl_context_->add_certificate_authority(asio::buffer(ca.text));
        ssl_context_->set_verify_mode(asio::ssl::verify_peer);
        sock_->handshake(options_.host);
    } catch (const boost::system::system_error& e) {
        if (isTlsError(e.code())) {
            logger().warning("SSL connection failed: " + e.code().message() + ".");
        } else {
            logger().warning("Unexpected error during SSL setup: " + e.code().message() + ".");
        }
        closeStream();
        return false;
    } catch (const std::exception& e) {
        logger().warning("Unexpected error during SSL setup: " + std::string(e.what()) + ".");
        closeStream();
        return false;
    }
    isConnected_.store(true);
    return true;
}

void ConnectionManager::pauseAfterFailure(int seconds) {
    if (options_.pause) {
        options_.pause(std::chrono::seconds(seconds));
        return;
    }
    std::unique_lock lock(waitMutex_);
    // The condition is read before waiting too, so a manager already closed skips the pause, and a
    // spurious wake-up does not shorten it.
    waitWake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return !running_.load(); });
}

void ConnectionManager::backOff() {
    const int delay = reconnectDelay_.load();
    logger().warning("Connection failed, retrying in " + std::to_string(delay) + " seconds...");
    pauseAfterFailure(delay);
    // Raised after the pause, for the next failure: from 10 with a limit of 60 the waits are 10,
    // 20, 40, 60 and 60 seconds.
    reconnectDelay_.store(std::min(2 * delay, options_.max_reconnect_delay));
}

void ConnectionManager::_connection_loop() {
    const std::string& key = options_.exclusiveKey;
    // Leaving here skips releaseExclusiveKey, so the release at the end runs only after the key
    // was taken.
    if (!key.empty() && !takeExclusiveKey(key, [this] { return !running_.load(); })) return;
    while (running_.load()) {
        if (!_establish_connection()) {
            // A closed manager makes no further attempt and writes nothing more.
            if (!running_.load()) break;
            backOff();
            continue;
        }
        // Counted from the finished handshake, so a slow connect does not make a connection look
        // long-lived.
        const auto made = std::chrono::steady_clock::now();
        answered_.store(false);
        if (connection_success_) {
            try {
                connection_success_();
            } catch (const std::exception& e) {
                logger().error("Error in connection handler: " + std::string(e.what()));
                closeStream();
            }
        }
        isConnected_.store(false);
        // With the default of 10 seconds, a connection that ends after 3 counts as failed unless
        // it answered a request; one that lasts 12 counts as good even without an answer.
        if (answered_.load() || std::chrono::steady_clock::now() - made >= options_.shortConnection) {
            reconnectDelay_.store(5);
            continue;
        }
        // Dropped as soon as it was made: the server is not taking requests.
        if (running_.load()) backOff();
    }
    closeStream();
    // Released last, so the stream is closed before another manager gets the key.
    if (!key.empty()) releaseExclusiveKey(key);
}

}  // namespace quorral
