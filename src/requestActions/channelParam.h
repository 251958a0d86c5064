#pragma once
// The name parameter of the channel and topic actions.
#include <optional>
#include <string>

namespace quorral {

class Request;

// "Params"[key] as a name. Missing (absent or false by the truth rule):
// the error "The "<key>" parameter is missing" and none.
std::optional<std::string> channelParam(Request& request, const std::string& key);

}  // namespace quorral
