#pragma once
#include <nlohmann/json.hpp>

namespace quorral {
using Json = nlohmann::ordered_json;
}
