#include "UserInterface/CommandResponse.h"

#include "UserInterface/ClientCommand.h"

#include <type_traits>

namespace quorral {

bool echoSettingOn(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() == 1.0;
    return false;
}

namespace {

// The members of a reply that no log line shows: the login tokens (in
// "Response" and at the top level), a key in "Response", and the whole
// answer of "getWifi". On a reply that is const nothing is masked: the walk
// only tells whether masking would change it, without copying a reply that
// may hold megabytes in "Response".
template <class Reply>
bool maskSecrets(Reply& reply) {
    constexpr bool apply = !std::is_const_v<Reply>;
    bool changed = false;
    const auto maskOne = [&changed](auto& value) {
        if (value == Json(std::string(secretMask))) return;
        if constexpr (apply) value = secretMask;
        changed = true;
    };
    if (auto echo = reply.find(commandResponse::echo); echo != reply.end()) {
        Json masked = maskedCommand(*echo);
        if (masked != *echo) {
            if constexpr (apply) *echo = std::move(masked);
            changed = true;
        }
    }
    if (auto token = reply.find(clientCommand::token); token != reply.end()) maskOne(*token);
    if (auto response = reply.find(commandResponse::response); response != reply.end() && response->is_object()) {
        for (const char* key : {"token", "password"}) {
            if (auto it = response->find(key); it != response->end()) maskOne(*it);
        }
        const auto request = reply.find(commandResponse::request);
        if (request != reply.end() && *request == "getWifi") {
            if (auto it = response->find("ssid"); it != response->end()) maskOne(*it);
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
    return maskSecrets(reply);
}

}  // namespace quorral
