#pragma once
// The check of a settings document before it is installed: "app" and "ui"
// must be objects, and every setting of "app" that the built-in document
// knows must have the built-in setting's kind (a text, a number, a truth
// value, a list or an object; inside objects, member by member).
#include "json.h"

#include <optional>
#include <string>

namespace quorral {

// The dotted path of the first setting of the wrong kind ("app.tcpPort"),
// or none when the document can be installed.
std::optional<std::string> invalidSetting(const Json& document, const Json& builtIn);

}  // namespace quorral
