#pragma once
// What the local-store actions share: a member of "Params" and the text
// form of a serial given as a text or a number.
#include "json.h"

#include <string>

namespace quorral {

class Request;

// The member `key` of "Params" (null when absent).
Json storeParam(const Request& request, const char* key, Json fallback = nullptr);
// A text as it is, a whole number by its decimal digits, any other number
// in its short form.
std::string serialText(const Json& device);

}  // namespace quorral
