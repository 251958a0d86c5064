#pragma once
// The list form of a channel or topic store.
#include "common/json.h"

#include <string>

namespace quorral {

// Each definition of `store` (name -> definition) with its name under
// `nameKey`: in the member's own place when the definition already has it,
// else appended; `nameLast` moves it to the end in every case.
Json namedDefinitions(const Json& store, const std::string& nameKey, bool nameLast);

}  // namespace quorral
