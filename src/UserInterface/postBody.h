#pragma once
// What the HTTP API server takes from a POST: the command in its body and
// the client's address.
#include "common/json.h"

#include <string>
#include <string_view>

namespace quorral {

// The command of a POST body: the body must be UTF-8; it is the command as
// a JSON document, or else a URL-encoded form whose first non-empty field
// "payload" holds the command as JSON (read by readCommandJson, so within
// its depth and size bounds). Throws std::invalid_argument for invalid
// UTF-8, for a JSON body beyond the bounds, ("No payload received") for a
// form without a payload, and for a payload that is not JSON.
Json commandFromPostBody(std::string_view body);

// The first non-empty value of `field` in a URL-encoded form ("+" is a
// blank, percent escapes are UTF-8 with undecodable bytes replaced), or the
// empty text.
std::string formField(std::string_view form, std::string_view field);

// The client's address: the TCP peer's, except that a post from
// "127.0.0.1" carrying a non-empty "X-Real-IP" and this run's forward secret
// (forwardProof.h: the web UI forwarding a browser's post) names the client
// in that header. Without the secret, the header is not believed.
std::string clientAddress(std::string_view peer, std::string_view xRealIp, std::string_view proof);

}  // namespace quorral
