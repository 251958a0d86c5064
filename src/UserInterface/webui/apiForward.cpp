#include "UserInterface/webui/apiForward.h"

#include "UserInterface/forwardProof.h"
#include "common/boundedFile.h"
#include "logger.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <thread>

namespace quorral {

namespace {

struct Received {
    std::uint64_t limit = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* target) {
    auto* received = static_cast<Received*>(target);
    const std::size_t bytes = size * count;
    if (received->body.size() + bytes > received->limit) return 0;  // too large: the transfer fails
    received->body.append(data, bytes);
    return bytes;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* target) {
    auto* received = static_cast<Received*>(target);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        received->headers.clear();  // a new reply head (after an interim one)
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        received->headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return bytes;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool hopByHop(std::string_view name) {
    static constexpr std::array<std::string_view, 5> names{"Content-Length", "Transfer-Encoding", "Connection",
                                                           "Keep-Alive", "Expect"};
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equalsIgnoringCase(n, name); });
}

using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

std::string publicKeyPin(const std::filesystem::path& certificate) {
    const BoundedFile text = readBoundedFile(certificate, fileBounds::certificates);
    if (!text) return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_mem_buf(text.text.data(), static_cast<int>(text.text.size())),
                                                   &BIO_free);
    if (!file) return {};
    std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    if (!leaf) return {};
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(X509_get0_pubkey(leaf.get()), &der);
    if (length <= 0) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(length), digest);
    OPENSSL_free(der);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "sha256//" + std::string(reinterpret_cast<const char*>(encoded));
}

bool forwardedHeader(std::string_view name) {
    return !equalsIgnoringCase(name, "X-Real-IP") && !equalsIgnoringCase(name, "X-Forwarded-For") &&
           !equalsIgnoringCase(name, forwardProofHeader) && !hopByHop(name);
}

WebReply forwardToApi(const WebRequest& request, const ForwardTarget& target, std::chrono::milliseconds failurePause) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    const bool tls = target.certificateFolder.has_value();
    const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + target.port + "/";

    CurlList headers(nullptr, &curl_slist_free_all);
    auto add = [&headers](const std::string& line) {
        if (curl_slist* grown = curl_slist_append(headers.get(), line.c_str())) {
            headers.release();
            headers.reset(grown);
        }
    };
    for (const auto& field : request.headers) {
        const std::string name(field.name_string());
        if (!forwardedHeader(name)) continue;
        const std::string value(field.value());
        // "Name;" sends a header with an empty value; "Name:" would drop it.
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    add("X-Forwarded-For: " + request.peer);
    add("X-Real-IP: " + request.peer);
    add(std::string(forwardProofHeader) + ": " + forwardProof());
    add("Expect:");

    Received received;
    received.limit = target.maxReplyBytes;
    char failure[CURL_ERROR_SIZE] = {0};
    CURLcode result = CURLE_FAILED_INIT;
    std::string pin;
    if (curl) {
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, tls ? "https" : "http");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(target.timeout.count()));
        // No data for this long: the API is not answering.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(target.timeout.count()));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &received);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, failure);
        if (tls) {
            // The API's own certificate is the one trusted authority, and its
            // public key must match: a certificate made for the box's host
            // name serves the loopback forward as well.
            const std::string certificate = (*target.certificateFolder / "cert.pem").string();
            pin = publicKeyPin(certificate);
            curl_easy_setopt(c, CURLOPT_CAINFO, certificate.c_str());
            curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
            if (pin.empty()) {
                std::snprintf(failure, sizeof failure, "the API certificate cannot be read");
                result = CURLE_SSL_CACERT_BADFILE;
            } else {
                curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
                result = curl_easy_perform(c);
            }
        } else {
            result = curl_easy_perform(c);
        }
    }
    if (result != CURLE_OK) {
        const std::string cause = failure[0] != '\0' ? failure : curl_easy_strerror(result);
        logger().error("Failed to forward POST request: " + cause);
        std::this_thread::sleep_for(failurePause);
        return WebReply::text("Error forwarding request", 500);
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    WebReply reply;
    reply.status = static_cast<unsigned>(status);
    for (const auto& [name, value] : received.headers) {
        if (!hopByHop(name)) reply.headers.insert(name, value);
    }
    reply.body = std::move(received.body);
    return reply;
}

}  // namespace quorral
