#pragma once
// The file-system commands of a simulated instrument: the "#D" group
// (working and setup disk, folder change, delete, file reads, file write,
// the file being recorded) and "#7,LW;" / "#7,LB;".
#include "SimDevice.h"
#include "SimState.h"

#include <cstddef>
#include <string_view>

namespace quorral::sim {

SimReply handleFileCommand(SimState& state, const SimCommand& command, const SimNow& now);

// The raw bytes that follow "#D,w,<name>,<length>,2;": its length field.
std::size_t fileWritePayloadLength(std::string_view head);

}  // namespace quorral::sim
