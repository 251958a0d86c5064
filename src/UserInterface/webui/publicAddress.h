#pragma once
// The machine's public address as an address-echo service tells it (HTTPS
// GET, the reply body is the address). Shown on the main page only when it
// is a valid IPv4 or IPv6 address.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorral {

// `body` without surrounding white space when that is an IP address.
std::optional<std::string> validIpAddress(std::string_view body);

// Asks the service at `url`, over HTTPS only; none (with the error "Error
// getting IP" logged) on any failure or a reply that is no IP address. An
// empty `url` (no service configured) gives none without a request or log.
std::optional<std::string> lookupPublicAddress(const std::string& url, std::chrono::milliseconds timeout);

// The installation's settings "publicIpService" (URL) and
// "publicIpTimeoutMs" (default 3000).
std::string publicIpService();
std::chrono::milliseconds publicIpTimeout();

}  // namespace quorral
