#include "UserInterface/serverTls.h"

#include <string>
#include <system_error>

namespace quorral {

namespace {
std::filesystem::path certificateFile(const std::filesystem::path& folder) { return folder / "cert.pem"; }
std::filesystem::path keyFile(const std::filesystem::path& folder) { return folder / "key.pem"; }
}  // namespace

bool hasServerCertificate(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::exists(certificateFile(folder), ec) && std::filesystem::exists(keyFile(folder), ec);
}

void loadServerCertificate(boost::asio::ssl::context& context, const std::filesystem::path& folder) {
    try {
        context.use_certificate_chain_file(certificateFile(folder).string());
        context.use_private_key_file(keyFile(folder).string(), boost::asio::ssl::context::pem);
    } catch (const std::exception& e) {
        throw TlsSetupError(std::string("The TLS certificate or key could not be loaded: ") + e.what());
    }
}

}  // namespace quorral
