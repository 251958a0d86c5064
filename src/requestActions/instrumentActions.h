#pragma once
// What the instrument actions share: the token level of the actions that
// only read, the command's parameters, instruments named by serial, the
// note of an instrument's interactive use, and the recent-values store the
// result and history actions read.
#include "Device/deviceSelection.h"
#include "dispatch/EtokenRequireLevel.h"
#include "common/json.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorral {

class Device;
class DownloadStepCalculator;
class LastValueContainer;
class Request;
class disConnectable;

// The level of the actions that only read status and results: NeverRequire
// while the setting "disabledExternalLogin" is on (read at this call), else
// requireOnWifi.
EtokenRequireLevel readOnlyTokenLevel();

// The member `key` of the command's "Params" (an absent "Params" counts as
// an empty object); `fallback` when absent.
Json commandParameter(const Request& request, const char* key, Json fallback = nullptr);

// Whether any element of the list `requested` names the member. Throws
// std::invalid_argument when `requested` is not a list.
bool listNamesMember(const disConnectable& member, const Json& requested);

// The instrument behind a registry member; null for a member that is not
// one (the weather station).
std::shared_ptr<Device> asInstrument(const std::shared_ptr<disConnectable>& member);

// The serial under which the store keeps a registry member's readings (an
// instrument's or the weather station's); none for a member without one.
std::optional<std::string> memberSerial(const disConnectable& member);

// Notes a client's use of the instrument, so that downloads from it take
// the smaller blocks for a while. Nothing without a step calculator.
void noteInteractiveUse(DownloadStepCalculator* dsc, const std::string& serial);

// The connected instruments of the devices manager that the serial
// `requested` names, in registry order.
std::vector<std::shared_ptr<Device>> namedInstruments(const Json& requested);

// The store of the result and history actions: the process-wide store
// (LastValueContainer::instance()) unless another one was put in place.
LastValueContainer& resultStore();
// Puts a store in place of the process-wide one; null goes back to it.
void setResultStore(LastValueContainer* store);

}  // namespace quorral
