#pragma once
// The command a client sends: a JSON object with "Request" (the command
// name), optionally "Params" (an object of named arguments) and "token"
// (the login token), and any other member, which is carried along.
#include "common/json.h"
#include "common/secretMask.h"

#include <string>
#include <string_view>

namespace quorral {

namespace clientCommand {
inline constexpr const char* request = "Request";
inline constexpr const char* params = "Params";
inline constexpr const char* token = "token";
}  // namespace clientCommand

// The command's "token" when it is text, else the empty text.
std::string commandToken(const Json& command);

// The command's "Params" when it is an object, else an empty object.
Json commandParams(const Json& command);

}  // namespace quorral
