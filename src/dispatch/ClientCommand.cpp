/*
 * Reads the login token and the arguments out of a client's command, giving an empty value when
 * the member is absent or has the wrong type.
 */
#include "dispatch/ClientCommand.h"

namespace quorral {

std::string commandToken(const Json& command) {
    if (!command.is_object()) return {};
    auto it = command.find(clientCommand::token);
    return it != command.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json commandParams(const Json& command) {
    if (command.is_object()) {
        auto it = command.find(clientCommand::params);
        if (it != command.end() && it->is_object()) return *it;
    }
    return Json::object();
}

}  // namespace quorral
