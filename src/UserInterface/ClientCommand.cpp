/*
 * Reads a client's command whatever its shape: a missing member or one of the wrong type gives an
 * empty result, not an exception.
 */
#include "UserInterface/ClientCommand.h"

namespace quorral {

std::string commandToken(const Json& command) {
    if (!command.is_object()) return {};
    auto it = command.find(clientCommand::token);
    // The type is tested first because get would throw for a token that is not text.
    return it != command.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json commandParams(const Json& command) {
    if (command.is_object()) {
        auto it = command.find(clientCommand::params);
        if (it != command.end() && it->is_object()) return *it;
    }
    return Json::object();
}

Json maskedCommand(Json command) {
    if (!command.is_object()) return command;
    // Replaced whatever its type, so a token of 7 also becomes "*****"; an absent one is not
    // added.
    if (auto it = command.find(clientCommand::token); it != command.end()) *it = secretMask;
    if (auto params = command.find(clientCommand::params); params != command.end() && params->is_object()) {
        for (auto name : secretParams) {
            if (auto it = params->find(std::string(name)); it != params->end()) *it = secretMask;
        }
    }
    return command;
}

}  // namespace quorral
