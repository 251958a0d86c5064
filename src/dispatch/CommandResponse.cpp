/*
 * Prepares replies for the log by hiding secrets and, for one command, the network name.
 * showsWifiName is the shared test that decides whether the extra masking applies.
 */
#include "dispatch/CommandResponse.h"

#include "dispatch/ClientCommand.h"
#include "common/mapNotation.h"

namespace quorral {

bool echoSettingOn(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    // 1 and 1.0 switch it on; 0 and 2 do not.
    if (value.is_number()) return value.get<double>() == 1.0;
    return false;
}

namespace {

// Whether the reply is an answer of "getWifi" with the network's name
// unmasked: no log line shows that either.
bool showsWifiName(const Json& reply) {
    // Callers check first that the reply is an object.
    const auto request = reply.find(commandResponse::request);
    const auto response = reply.find(commandResponse::response);
    if (request == reply.end() || *request != "getWifi" || response == reply.end() || !response->is_object()) {
        return false;
    }
    const auto ssid = response->find("ssid");
    // A name that already equals the mask counts as hidden, so masking a masked reply leaves it
    // unchanged.
    return ssid != response->end() && *ssid != Json(std::string(secretMask));
}

}  // namespace

Json maskedReply(Json reply) {
    if (!reply.is_object()) return reply;
    reply = maskedSecrets(std::move(reply));
    if (showsWifiName(reply)) reply[commandResponse::response]["ssid"] = secretMask;
    return reply;
}

std::string maskedReplyNotation(const Json& reply, std::size_t limit) {
    // The network name needs its own step, so only such a reply is copied and masked here before
    // it is written out.
    if (reply.is_object() && showsWifiName(reply)) return mapNotationOrLength(maskedReply(reply), limit);
    return maskedMapNotationOrLength(reply, limit);
}

bool maskingChanges(const Json& reply) {
    if (!reply.is_object()) return false;
    return holdsSecrets(reply) || showsWifiName(reply);
}

}  // namespace quorral
