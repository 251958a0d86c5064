#include "mqtt/brokerTlsProbe.h"

#include "pellora/TlsCloudStream.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/x509.h>

namespace quorral {

namespace asio = boost::asio;

std::string brokerTlsFailure(const MqttPublisher::Settings& settings, std::chrono::steady_clock::duration timeout) {
    std::string verifyError;
    try {
        // The versions the MQTT client takes: 1.2 and newer.
        asio::ssl::context context(asio::ssl::context::tls_client);
        context.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                            asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        // The texts the client was given.
        if (settings.caText) {
            context.add_certificate_authority(asio::buffer(*settings.caText));
        } else {
            context.set_default_verify_paths();
        }
        if (settings.certText) context.use_certificate_chain(asio::buffer(*settings.certText));
        if (settings.keyText) context.use_private_key(asio::buffer(*settings.keyText), asio::ssl::context::pem);
        context.set_verify_callback([&verifyError](bool verified, asio::ssl::verify_context& checked) {
            if (!verified && verifyError.empty()) {
                verifyError = X509_verify_cert_error_string(X509_STORE_CTX_get_error(checked.native_handle()));
            }
            return verified;
        });

        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        TlsCloudStream stream(io, context, timeout);
        try {
            stream.connect(resolver.resolve(settings.host, std::to_string(settings.port)), timeout);
        } catch (const std::exception&) {
            return {};
        }
        stream.handshake(settings.host);
        // With TLS 1.3 the broker checks the client certificate after the
        // client's side of the handshake is done: its refusal is an alert on
        // the first read. A broker content with the handshake waits for
        // CONNECT, and the read runs into the time-out.
        try {
            stream.receive(1);
        } catch (const boost::system::system_error& e) {
            stream.close();
            if (e.code().category() == asio::error::get_ssl_category()) throw;
            return {};
        }
        stream.close();
        return {};
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::timed_out) return {};
        std::string reason = e.code().message();
        if (!verifyError.empty()) reason += " (" + verifyError + ")";
        return reason;
    } catch (const std::exception& e) {
        // A CA, certificate or key file that cannot be used.
        return e.what();
    }
}

}  // namespace quorral
