#pragma once
// How the API knows a post forwarded by the web UI: the forward names the
// browser's address in "X-Real-IP" and shows, in a header of its own, a
// secret that is made once per run of the program and held only in memory
// (never logged, never stored). The API believes "X-Real-IP" only on a post
// from the loopback address that carries that secret, so another local
// process cannot pose as another client.
#include "common/secretMask.h"

#include <string>
#include <string_view>

namespace quorral {

// The header that carries the secret is forwardProofHeader (common/secretMask.h).

// The secret of this run: 64 lowercase hexadecimal digits from 32 random bytes.
const std::string& forwardProof();

// Whether `value` is this run's secret (compared in constant time).
bool isForwardProof(std::string_view value);

}  // namespace quorral
