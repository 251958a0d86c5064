#include "UserInterface/CommandResponse.h"

#include "UserInterface/ClientCommand.h"

namespace quorral {

bool echoSettingOn(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() == 1.0;
    return false;
}

namespace {

// The members of a reply that no log line shows: the login tokens (in
// "Response" and at the top level), a key in "Response", and the whole
// answer of "getWifi".
bool maskOne(Json& value) {
    if (value == Json(std::string(secretMask))) return false;
    value = secretMask;
    return true;
}

// The members of "Response" that maskSecrets may mask.
constexpr const char* maskedResponseMembers[] = {"token", "password", "ssid"};

bool maskSecrets(Json& reply) {
    bool changed = false;
    if (auto echo = reply.find(commandResponse::echo); echo != reply.end()) {
        Json masked = maskedCommand(*echo);
        if (masked != *echo) {
            *echo = std::move(masked);
            changed = true;
        }
    }
    if (auto token = reply.find(clientCommand::token); token != reply.end()) changed |= maskOne(*token);
    if (auto response = reply.find(commandResponse::response); response != reply.end() && response->is_object()) {
        for (const char* key : {"token", "password"}) {
            if (auto it = response->find(key); it != response->end()) changed |= maskOne(*it);
        }
        const auto request = reply.find(commandResponse::request);
        if (request != reply.end() && *request == "getWifi") {
            if (auto it = response->find("ssid"); it != response->end()) changed |= maskOne(*it);
        }
    }
    return changed;
}

}  // namespace

Json maskedReply(Json reply) {
    if (!reply.is_object()) return reply;
    maskSecrets(reply);
    return reply;
}

bool maskingChanges(const Json& reply) {
    if (!reply.is_object()) return false;
    // Only the members maskSecrets looks at are copied: a reply may hold
    // megabytes in "Response".
    Json copy = Json::object();
    for (auto it = reply.begin(); it != reply.end(); ++it) {
        if (it.key() != commandResponse::response) {
            if (it.key() == commandResponse::echo || it.key() == clientCommand::token ||
                it.key() == commandResponse::request) {
                copy[it.key()] = it.value();
            }
        } else if (it->is_object()) {
            Json& members = copy[it.key()] = Json::object();
            for (const char* key : maskedResponseMembers) {
                if (auto found = it->find(key); found != it->end()) members[key] = *found;
            }
        }
    }
    return maskSecrets(copy);
}

}  // namespace quorral
