#pragma once
// The reply envelope: "Request" (as received), "Status" ("ok" or "error"),
// the action's members such as "Response", "StatusMessage" (only with
// "error": every error text joined with nothing between them) and "Echo"
// (the command as received, secrets masked, while the setting "echo" is on).
#include "common/json.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quorral {

namespace commandResponse {
inline constexpr const char* request = "Request";
inline constexpr const char* status = "Status";
inline constexpr const char* statusMessage = "StatusMessage";
inline constexpr const char* echo = "Echo";
inline constexpr const char* response = "Response";
inline constexpr const char* statusOk = "ok";
inline constexpr const char* statusError = "error";
}  // namespace commandResponse

inline constexpr std::string_view unknownCommandText = "Unknown command";
inline constexpr std::string_view unhandledErrorText =
    "An unhandled error occurred during execution. Please try again!";
inline constexpr std::string_view paramsNotObjectText = "The \"Params\" must be an object";

// Whether a value of the setting "echo" switches the echo on: true and the
// number 1 do; everything else (the text "true" included) does not.
bool echoSettingOn(const Json& value);

// A copy of the reply for the log: every secret masked as maskedSecrets
// does (a new login token in "Response" among them), and the network name
// of "getWifi".
Json maskedReply(Json reply);

// The map notation of maskedReply(reply), or its number of characters
// from `limit` on, in one walk of the reply.
std::string maskedReplyNotation(const Json& reply, std::size_t limit);

// Whether maskedReply would change anything in the reply. The "Echo" the
// reply gets is masked already, so most replies log as they are.
bool maskingChanges(const Json& reply);

}  // namespace quorral
