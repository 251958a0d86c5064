#pragma once
// The command a client sends: a JSON object with "Request" (the command
// name), optionally "Params" (an object of named arguments) and "token"
// (the login token), and any other member, which is carried along.
#include "common/json.h"

#include <string>
#include <string_view>

namespace quorral {

namespace clientCommand {
inline constexpr const char* request = "Request";
inline constexpr const char* params = "Params";
inline constexpr const char* token = "token";
}  // namespace clientCommand

// What stands in place of a secret in "Echo" and in log lines.
inline constexpr std::string_view secretMask = "*****";

// Whether a member of this name holds a secret, wherever it stands: the
// passwords ("password" is also the MQTT and the Wi-Fi key), the login
// token, the MQTT client key and the web UI's forward secret.
bool isSecretName(std::string_view name);

// The command's "token" when it is text, else the empty text.
std::string commandToken(const Json& command);

// The command's "Params" when it is an object, else an empty object.
Json commandParams(const Json& command);

// The value with every member whose name is a secret (isSecretName)
// replaced by secretMask, at any depth, inside objects and lists alike.
// Nothing else changes. Every place that shows a command or a reply (the
// "Echo", log lines) masks through this.
Json maskedSecrets(Json value);

// Whether maskedSecrets would change the value; nothing is copied.
bool holdsSecrets(const Json& value);

}  // namespace quorral
