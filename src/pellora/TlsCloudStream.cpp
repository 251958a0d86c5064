/*
 * Carries one cloud connection over TLS, turning Asio's asynchronous operations into blocking
 * calls with a time limit. The order is connect, then handshake, then receive and send, and close
 * at the end. Each operation goes through runWithDeadline, which returns only after the operation
 * has completed, so the lambdas may refer to local buffers and variables. On a time-out the cancel
 * function closes the socket or cancels its work, which makes the pending operation complete.
 */
#include "pellora/TlsCloudStream.h"

#include "pellora/ioDeadline.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace quorral {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

[[noreturn]] void fail(const boost::system::error_code& error) { throw boost::system::system_error(error); }

}  // namespace

TlsCloudStream::TlsCloudStream(asio::io_context& io, asio::ssl::context& context, Duration ioTimeout)
    : io_(io), stream_(io, context), ioTimeout_(ioTimeout) {}

void TlsCloudStream::connect(const tcp::resolver::results_type& endpoints, Duration connectTimeout) {
    auto& socket = stream_.lowest_layer();
    // The error thrown when the endpoint list is empty and the loop never runs.
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        boost::system::error_code ignored;
        // Each attempt starts from a closed socket. async_connect then opens it for the protocol
        // of the endpoint, so an IPv4 address can follow a failed IPv6 one.
        socket.close(ignored);
        const auto result = runWithDeadline(
            io_, connectTimeout,
            [&](auto done) {
                socket.async_connect(entry.endpoint(), [done](boost::system::error_code error) { done(error, 0); });
            },
            [&] {
                boost::system::error_code ignoredCancel;
                // Closing makes the pending connect complete with an error, which runWithDeadline
                // reports as timed_out; the loop then tries the next endpoint.
                socket.close(ignoredCancel);
            });
        if (!result.error) return;
        last = result.error;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    fail(last);
}

void TlsCloudStream::handshake(const std::string& host) {
    // The server's certificate must verify, whatever the context says.
    stream_.set_verify_mode(asio::ssl::verify_peer);
    SSL* ssl = stream_.native_handle();
    boost::system::error_code notAddress;
    // Used only to tell an address from a name; the parsed address is dropped. These settings must
    // be in place before the handshake starts, as it checks the certificate against them.
    asio::ip::make_address(host, notAddress);
    if (notAddress) {
        // A host name: sent as server name, and the certificate must name it.
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
            fail(boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
        }
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
        fail(boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    const auto result = runWithDeadline(
        io_, ioTimeout_,
        [&](auto done) {
            stream_.async_handshake(asio::ssl::stream_base::client,
                                    [done](boost::system::error_code error) { done(error, 0); });
        },
        [&] {
            boost::system::error_code ignored;
            stream_.lowest_layer().cancel(ignored);
        });
    if (result.error) fail(result.error);
}

// Returns as soon as some bytes are there, so the result may be shorter than maxBytes and callers
// must loop for more. An empty string stands for the service's close, which withPayload relies on.
std::string TlsCloudStream::receive(std::size_t maxBytes) {
    std::string buffer(maxBytes, '\0');
    const auto result = runWithDeadline(
        io_, ioTimeout_, [&](auto done) { stream_.async_read_some(asio::buffer(buffer), done); },
        [&] {
            boost::system::error_code ignored;
            stream_.lowest_layer().cancel(ignored);
        });
    // The service's close, with or without a TLS close notification.
    if (result.error == asio::error::eof || result.error == asio::ssl::error::stream_truncated) return {};
    if (result.error) fail(result.error);
    buffer.resize(result.bytes);
    return buffer;
}

void TlsCloudStream::send(std::string_view bytes) {
    // async_write goes on until all bytes are written, so the time-out covers the whole reply, not
    // each part of it.
    const auto result = runWithDeadline(
        io_, ioTimeout_, [&](auto done) { asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), done); },
        [&] {
            boost::system::error_code ignored;
            stream_.lowest_layer().cancel(ignored);
        });
    if (result.error) fail(result.error);
}

void TlsCloudStream::close() {
    boost::system::error_code ignored;
    // Only the TCP connection is shut down. No TLS close notification is sent, so this does not
    // wait for the peer.
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
}

}  // namespace quorral
