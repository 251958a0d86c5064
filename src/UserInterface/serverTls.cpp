#include "UserInterface/serverTls.h"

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
    return std::filesystem::exists(certificateFile(folder), ec) && std::filesystem::exists(keyFile(folder), ec);
}

ssl::context serverTlsContext(const std::filesystem::path& folder) {
    ssl::context context(ssl::context::tls_server);
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    try {
        context.use_certificate_chain_file(certificateFile(folder).string());
        context.use_private_key_file(keyFile(folder).string(), ssl::context::pem);
    } catch (const std::exception& e) {
        throw TlsSetupError(std::string("The TLS certificate or key could not be loaded: ") + e.what());
    }
    return context;
}

}  // namespace quorral
