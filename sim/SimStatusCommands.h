#pragma once
// Identity, status and settings queries of a simulated instrument: the
// groups "#1" (with the general settings "#1;"), "#7" and "#S", as far as
// they are not file or setup commands.
#include "SimDevice.h"
#include "SimState.h"

#include <optional>

namespace quorral::sim {

// The reply; nothing for "#1,S1;" and "#1,S0;", which start and stop the
// measurement silently.
std::optional<SimReply> handleStatusCommand(SimState& state, const SimCommand& command, const SimNow& now);

}  // namespace quorral::sim
