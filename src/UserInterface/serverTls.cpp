/*
 * Builds the TLS context of a server from two PEM files in a folder. hasServerCertificate() only
 * looks for the files; their content is first read and checked in serverTlsContext(), which
 * reports any failure there as a TlsSetupError.
 */
#include "UserInterface/serverTls.h"

#include "common/boundedFile.h"

#include <openssl/ssl.h>

#include <string>
#include <system_error>

namespace quorral {

namespace ssl = boost::asio::ssl;

namespace {
std::filesystem::path certificateFile(const std::filesystem::path& folder) { return folder / "cert.pem"; }
std::filesystem::path keyFile(const std::filesystem::path& folder) { return folder / "key.pem"; }
}  // namespace

bool hasServerCertificate(const std::filesystem::path& folder) {
    std::error_code ec;
    // With an error code given, a folder that cannot be examined counts as having no certificate
    // instead of throwing.
    return std::filesystem::exists(certificateFile(folder), ec) && std::filesystem::exists(keyFile(folder), ec);
}

ssl::context serverTlsContext(const std::filesystem::path& folder) {
    ssl::context context(ssl::context::tls_server);
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    try {
        const std::string certificate = readBoundedFileText(certificateFile(folder), fileBounds::certificates);
        const std::string key = readBoundedFileText(keyFile(folder), fileBounds::certificates);
        // The chain goes in before the key, so that OpenSSL can compare the key with a certificate
        // already loaded.
        context.use_certificate_chain(boost::asio::buffer(certificate));
        context.use_private_key(boost::asio::buffer(key), ssl::context::pem);
    } catch (const std::exception& e) {
        throw TlsSetupError(std::string("The TLS certificate or key could not be loaded: ") + e.what());
    }
    return context;
}

}  // namespace quorral
