#pragma once
// The JSON value type used throughout the gateway: members keep the order in
// which they were added.
#include <nlohmann/json.hpp>

namespace quorral {

using Json = nlohmann::ordered_json;

}  // namespace quorral
