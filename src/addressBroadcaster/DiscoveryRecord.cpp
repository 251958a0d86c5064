/*
 * Turns one announcement into a JSON object and then into the text that is sent. The url is built
 * from the same address and port that go out as members of their own, so they cannot disagree. A
 * separate parser takes the web UI port out of its address.
 */
#include "addressBroadcaster/DiscoveryRecord.h"

#include "common/jsonText.h"

#include <charconv>

namespace quorral {

Json DiscoveryRecord::toJson() const {
    Json record = Json::object();
    record["service"] = service;
    record["address"] = address;
    record["interface"] = interface;
    record["addresses"] = addresses;
    record["port"] = port;
    record["url"] = "http://" + address + ":" + std::to_string(port);
    record["timestamp"] = timestamp;
    record["flask_port"] = orNull(flask_port);
    record["websocket_port"] = orNull(websocket_port);
    record["serial"] = serial;
    record["platform"] = platform;
    record["version"] = orNull(version);
    return record;
}

std::string DiscoveryRecord::text() const { return replyText(toJson()); }

std::optional<int> uiPortOf(const std::optional<std::string>& uiAddress) {
    if (!uiAddress || uiAddress->empty()) return std::nullopt;
    const auto colon = uiAddress->rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const char* first = uiAddress->data() + colon + 1;
    const char* last = uiAddress->data() + uiAddress->size();
    int port = 0;
    const auto [end, ec] = std::from_chars(first, last, port);
    if (ec != std::errc() || end != last || first == last) return std::nullopt;
    return port;
}

}  // namespace quorral
