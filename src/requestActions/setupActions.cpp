/*
 * Resolves the device parameter to instruments and carries a setup through write and load on one
 * of them. The two report differently: setupTargets adds its error to the request itself, while
 * writeAndLoadSetup returns the text and leaves adding it to the caller.
 */
#include "requestActions/setupActions.h"

#include "Device/Device.h"
#include "dispatch/Request.h"
#include "requestActions/instrumentActions.h"
#include "common/truthy.h"
#include "setupFile.h"

namespace quorral {

std::string setupWriteFailedText(const std::string& serial) { return "Writing the setup failed on device " + serial; }

std::string setupLoadFailedText(const std::string& serial) { return "Loading the setup failed on device " + serial; }

std::optional<std::string> writeAndLoadSetup(Device& device, const setupFile& setup, bool overwrite) {
    switch (device.writeSetup(setup.content(), overwrite)) {
        case SetupWriteResult::Incompatible:
            return std::string(setupNotCompatibleText);
        case SetupWriteResult::Failed:
            return setupWriteFailedText(device.serial());
        case SetupWriteResult::Written:
            break;
    }
    // Reached only after a successful write, since the load refers to the setup by name alone.
    if (!device.connection()->applySetup(setup.name())) return setupLoadFailedText(device.serial());
    return std::nullopt;
}

// A result that is present holds at least one instrument, so callers need to test only for
// nullopt.
std::optional<std::vector<std::shared_ptr<Device>>> setupTargets(Request& request, const Json& device) {
    if (!truthy(device)) {
        request.addError(std::string(deviceParameterMissingText));
        return std::nullopt;
    }
    auto instruments = namedInstruments(device);
    if (instruments.empty()) {
        request.addError(std::string(deviceNotFoundText));
        return std::nullopt;
    }
    return instruments;
}

}  // namespace quorral
