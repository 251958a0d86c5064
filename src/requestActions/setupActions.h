#pragma once
// What the setup actions ("getSetup", "setSetup", "copySetup") share: their
// error texts and the write of a setup into one instrument.
#include "common/json.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

class Device;
class Request;
class setupFile;

inline constexpr std::string_view deviceParameterMissingText = "The \"device\" parameter is missing";
inline constexpr std::string_view deviceNotFoundText = "Device not found";
inline constexpr std::string_view setupNotCompatibleText = "The setup file is not compatible with the device";

// "Writing the setup failed on device <serial>".
std::string setupWriteFailedText(const std::string& serial);
// "Loading the setup failed on device <serial>".
std::string setupLoadFailedText(const std::string& serial);

// The connected instruments that the "device" parameter names. When it is
// missing, or names no connected instrument, the request gets the error text
// and the result is none.
std::optional<std::vector<std::shared_ptr<Device>>> setupTargets(Request& request, const Json& device);

// Writes a compatible setup into the instrument (which stops its
// measurement first and leaves it stopped) and then asks it to load the
// setup by its name; the load is not asked for when the write failed.
// Returns the error text of the step that failed, none when both went
// through. Disconnected is passed on.
std::optional<std::string> writeAndLoadSetup(Device& device, const setupFile& setup, bool overwrite);

}  // namespace quorral
