#pragma once
// The certificate and key a server speaks TLS with (the API, the WebSocket
// server): cert.pem and key.pem of the certificate folder.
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

// Loads the certificate chain and private key of `folder` into `context`;
// throws TlsSetupError with the cause when they cannot be loaded or do not
// belong together.
void loadServerCertificate(boost::asio::ssl::context& context, const std::filesystem::path& folder);

}  // namespace quorral
