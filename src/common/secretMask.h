#pragma once
// Which members of a command, a reply or a setting hold secrets, and the
// masking that every place showing one (the "Echo", log lines) goes
// through. Pure functions, safe from any thread.
#include "common/json.h"

#include <string_view>

namespace quorral {

// What stands in place of a secret in "Echo" and in log lines.
inline constexpr std::string_view secretMask = "*****";

// The header by which the web UI's forward to the API shows the secret of
// this run (UserInterface/forwardProof.h).
inline constexpr std::string_view forwardProofHeader = "X-Quorral-Forward";

// Whether a member of this name holds a secret, wherever it stands: the
// passwords ("password" is also the MQTT and the Wi-Fi key), the login
// token, the MQTT client key and the web UI's forward secret.
bool isSecretName(std::string_view name);

// The value with every member whose name is a secret (isSecretName)
// replaced by secretMask, at any depth, inside objects and lists alike.
// Nothing else changes.
Json maskedSecrets(Json value);

// Whether maskedSecrets would change the value; nothing is copied.
bool holdsSecrets(const Json& value);

}  // namespace quorral
