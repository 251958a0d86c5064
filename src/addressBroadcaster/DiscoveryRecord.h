#pragma once
// The datagram by which the gateway announces itself on the local network:
// one JSON object with twelve members in a fixed order, written in the
// reply form (", " and ": ", pure ASCII, no line end).
#include "common/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorral {

struct DiscoveryRecord {
    static constexpr const char* service = "Quorral";

    std::string address;                 // the address this datagram is sent for
    std::string interface;               // its interface name, "unknown" or "primary"
    std::vector<std::string> addresses;  // every address of the cycle, in order
    int port = 0;                        // the JSON API port
    std::int64_t timestamp = 0;          // whole seconds since the epoch
    std::optional<int> flask_port;       // the web UI port
    std::optional<int> websocket_port;
    std::string serial;
    std::string platform;
    std::optional<std::string> version;

    // "service", "address", "interface", "addresses", "port", "url",
    // "timestamp", "flask_port", "websocket_port", "serial", "platform",
    // "version"; "url" is "http://<address>:<port>"; absent values are null.
    Json toJson() const;
    // The UDP payload.
    std::string text() const;
};

// The web UI port within its address: the whole decimal number after the
// last ":"; none without an address or when that text is no such number
// (an address without a port, whose last ":" follows the scheme).
std::optional<int> uiPortOf(const std::optional<std::string>& uiAddress);

}  // namespace quorral
