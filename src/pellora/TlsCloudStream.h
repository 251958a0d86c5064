#pragma once
// The TLS stream of one cloud connection, over Boost.Asio and OpenSSL: the
// TCP connect (a time-out per address), the client handshake with server
// name indication and host-name verification, and receives and sends, each
// bounded by the I/O time-out. Every operation runs the io_context on the
// calling thread; the stream belongs to that thread.
#include "pellora/CloudStream.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <string>

namespace quorral {

class TlsCloudStream : public CloudStream {
public:
    using Duration = std::chrono::steady_clock::duration;

    TlsCloudStream(boost::asio::io_context& io, boost::asio::ssl::context& context, Duration ioTimeout);

    // Connects to the endpoints in order, each within `connectTimeout`,
    // until one accepts; throws boost::system::system_error with the error
    // of the last one tried.
    void connect(const boost::asio::ip::tcp::resolver::results_type& endpoints, Duration connectTimeout);
    // The client handshake for `host` (sent as server name and matched
    // against the certificate); throws boost::system::system_error.
    void handshake(const std::string& host);

    std::string receive(std::size_t maxBytes) override;
    void send(std::string_view bytes) override;

    // Closes the socket at once, ignoring every error; a pending operation
    // ends with an error.
    void close();

private:
    boost::asio::io_context& io_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
    Duration ioTimeout_;
};

}  // namespace quorral
