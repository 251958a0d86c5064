#pragma once
// GET requests to the update server over libcurl: HTTPS only (redirects
// too), the server's certificate and host name always verified, the reply's
// HTTP status not looked at. The installation may name an extra CA file
// ("updateServerCA" in installation.json) that the client trusts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace quorral {

class HttpsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpsOptions {
    // Bound of the whole request; zero: none.
    std::chrono::milliseconds timeout{4000};
    // Give up when fewer than one byte arrived in this time; zero: never.
    std::chrono::seconds stallLimit{0};
    // Replies longer than this fail.
    std::uint64_t maxBytes = 4u << 20;
    // PEM file of an extra trusted CA; empty: the system's store alone.
    std::filesystem::path caFile;
    // When set and true, the transfer is given up.
    const std::atomic<bool>* abort = nullptr;
};

// The body of `url`. Throws HttpsError for an address that is not https,
// a failed transfer or a body over the bound.
std::string httpsGet(const std::string& url, const HttpsOptions& options);

// The same, the body written to `file` (replaced) as it arrives; returns
// its length in bytes.
std::uint64_t httpsGetToFile(const std::string& url, const std::filesystem::path& file, const HttpsOptions& options);

// The installation's extra CA file for the update server: the setting
// "updateServerCA" of installation.json, relative to the asset folder; empty
// when not set.
std::filesystem::path updateServerCAFile();

// How the update parts fetch a text: (url, time-out) -> body, throwing on
// failure. Tests put fakes in its place.
using TextFetcher = std::function<std::string(const std::string& url, std::chrono::milliseconds timeout)>;
// httpsGet with the installation's CA file.
TextFetcher updateServerFetcher();

}  // namespace quorral
