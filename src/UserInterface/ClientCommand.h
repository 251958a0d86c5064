#pragma once
// The command a client sends: a JSON object with "Request" (the command
// name), optionally "Params" (an object of named arguments) and "token"
// (the login token), and any other member, which is carried along.
#include "json.h"

#include <array>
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

// The "Params" members that hold secrets.
inline constexpr std::array<std::string_view, 5> secretParams = {"password", "oldPassword", "newPassword",
                                                                 "newPassword2", "keyFile"};

// The command's "token" when it is text, else the empty text.
std::string commandToken(const Json& command);

// The command's "Params" when it is an object, else an empty object.
Json commandParams(const Json& command);

// A copy of the command with "token" and the secret "Params" members, where
// present, replaced by secretMask. Nothing else changes.
Json maskedCommand(Json command);

}  // namespace quorral
