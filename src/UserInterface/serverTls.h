#pragma once
// The TLS of the gateway's servers (the API, the web UI, the WebSocket
// server): one context made one way for all three, from cert.pem and key.pem
// of the certificate folder, so that every port gives a client the same
// answer.
#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <stdexcept>

namespace quorral {

// The certificate or key of a server could not be loaded; that server is not
// started, the rest of the gateway runs on.
class TlsSetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether both files of `folder` exist, so the server speaks TLS.
bool hasServerCertificate(const std::filesystem::path& folder);

// A server's TLS context: TLS 1.2 at the least (an older client is refused
// with the alert "protocol version"), no client certificate asked for; with
// the certificate chain and the private key (no pass phrase) of `folder`. Throws TlsSetupError with
// the cause when they cannot be loaded or do not belong together.
boost::asio::ssl::context serverTlsContext(const std::filesystem::path& folder);

}  // namespace quorral
