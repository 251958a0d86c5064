#pragma once
// The setup commands of a simulated instrument: reading the active setup
// ("#4,4,?;" then "#4,4;"), the setup upload ("#9,<2|4>,<length>," followed
// by the image) and loading a stored setup ("#7,LS,<name>;"). The 742 and
// 746 load setups from the KVT files in their setup folder.
#include "SimDevice.h"
#include "SimState.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorral::sim {

SimReply handleSetupCommand(SimState& state, const SimCommand& command);

// For a buffer starting "#9,": the length of the upload head up to its
// third comma, or 0 while it is incomplete; nothing for other commands.
std::optional<std::size_t> setupUploadHeadLength(std::string_view buffer);
// The length field of a complete upload head.
std::size_t setupUploadPayloadLength(std::string_view head);

}  // namespace quorral::sim
