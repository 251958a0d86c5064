#pragma once
// Selection of registry members by a client's list of instruments, and the
// removal of one member, as the devices manager offers them to the actions
// and to the docking stations.
#include "Device/ConnectedDevices.h"
#include "Device/disConnectable.h"
#include "common/json.h"

#include <memory>
#include <vector>

namespace quorral {

// The members a request addresses, in registry order, each at most once,
// walked over a snapshot of the registry:
// - `requestedDevices` that counts as false (null, false, 0, "", [], {}):
//   every member, the weather station included;
// - a list of serials, as whole numbers or texts: each member equal to at
//   least one element (an instrument equals its serial text exactly, and a
//   whole number when its serial reads as that number). Serials that match
//   no member are left out.
// Throws std::invalid_argument when `requestedDevices` counts as true but
// is not a list (once there is a member to compare), and ConversionError
// when a whole number meets an instrument whose serial is not one.
std::vector<std::shared_ptr<disConnectable>> parse_devices(const Json& requestedDevices = Json::array(),
                                                           ConnectedDevices& registry = ConnectedDevices::instance());

// Whether a member is the one a client names by one serial: a whole number
// (when the member's serial reads as that number) or a text (exactly). Any
// other value names no member.
bool namesMember(const disConnectable& member, const Json& requested);

// Takes the member out of the registry and tears it down (when it is a
// member); a member that is not registered is left alone.
void removedDevice(disConnectable& device, ConnectedDevices& registry = ConnectedDevices::instance());

}  // namespace quorral
