/*
 * Fetches the machine's public address with libcurl and accepts the reply only if, once trimmed,
 * it parses as an IP address. The URL and the timeout are read from the installation settings,
 * where a missing or wrongly typed value gives a default; for the URL that is the empty string,
 * which the lookup takes as "not configured".
 */
#include "UserInterface/webui/publicAddress.h"

#include "constants.h"
#include "logger.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

namespace quorral {

namespace {

constexpr std::size_t maxReplyBytes = 1024;

// libcurl may hand over the body in several pieces, so the limit is checked against the sum: with
// 1000 bytes held, 100 more make 1100 and are refused. Returning less than was given makes the
// transfer fail, so an oversized reply is dropped, not cut short.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<std::string*>(target);
    const std::size_t bytes = size * count;
    if (body->size() + bytes > maxReplyBytes) return 0;  // ends the transfer
    body->append(data, bytes);
    return bytes;
}

}  // namespace

std::optional<std::string> validIpAddress(std::string_view body) {
    const auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = body.find_last_not_of(" \t\r\n");
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string text(body.substr(first, last - first + 1));
    unsigned char buffer[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
        return text;
    }
    return std::nullopt;
}

std::optional<std::string> lookupPublicAddress(const std::string& url, std::chrono::milliseconds timeout) {
    if (url.empty()) return std::nullopt;  // not configured: nothing to ask
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    std::string body;
    // Starts as a failure, so a handle that could not be created ends in the same log line as a
    // failed transfer.
    CURLcode result = CURLE_FAILED_INIT;
    if (curl) {
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
        // Keeps libcurl from using signals for its timeouts, which does not go well with several
        // threads.
        curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
        result = curl_easy_perform(curl.get());
    }
    if (result == CURLE_OK) {
        // An HTTP error status still counts as CURLE_OK here; an error page is turned down because
        // its body is no address.
        if (auto address = validIpAddress(body)) return address;
    }
    logger().error("Error getting IP");
    return std::nullopt;
}

std::string publicIpService() {
    const auto& installation = constants().installation;
    const auto it = installation.find("publicIpService");
    return it != installation.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::chrono::milliseconds publicIpTimeout() {
    const auto& installation = constants().installation;
    const auto it = installation.find("publicIpTimeoutMs");
    return std::chrono::milliseconds(it != installation.end() && it->is_number_integer() ? it->get<long>() : 3000);
}

}  // namespace quorral
