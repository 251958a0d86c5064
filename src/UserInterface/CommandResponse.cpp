#include "UserInterface/CommandResponse.h"

#include "UserInterface/ClientCommand.h"

namespace quorral {

bool echoSettingOn(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() == 1.0;
    return false;
}

Json maskedReply(Json reply) {
    if (!reply.is_object()) return reply;
    if (auto echo = reply.find(commandResponse::echo); echo != reply.end()) *echo = maskedCommand(std::move(*echo));
    if (auto response = reply.find(commandResponse::response); response != reply.end() && response->is_object()) {
        if (auto token = response->find(clientCommand::token); token != response->end()) *token = secretMask;
    }
    return reply;
}

bool maskingChanges(const Json& reply) {
    if (!reply.is_object()) return false;
    if (auto echo = reply.find(commandResponse::echo); echo != reply.end() && maskedCommand(*echo) != *echo) return true;
    if (auto response = reply.find(commandResponse::response); response != reply.end() && response->is_object()) {
        if (auto token = response->find(clientCommand::token); token != response->end() && *token != secretMask) {
            return true;
        }
    }
    return false;
}

}  // namespace quorral
