/*
 * Decodes one setup file and then takes each named instrument through a compatibility check, a
 * write and a load. Parameters and file are settled before the loop, so an undecodable file throws
 * before any instrument is touched.
 */
#include "requestActions/setSetup.h"

#include "Device/Device.h"
#include "dispatch/Request.h"
#include "logger.h"
#include "requestActions/instrumentActions.h"
#include "requestActions/setupActions.h"
#include "setupFile.h"
#include "common/base64.h"
#include "common/truthy.h"
#include "requestActions/checkedParameter.h"

#include <stdexcept>

namespace quorral {

namespace {

// The setup file sent as Base64 text. Throws when the value is not text or
// does not decode.
setupFile decodedSetup(const Json& file) {
    if (!file.is_string()) throw std::invalid_argument("the setup file is not a text");
    const auto bytes = base64Decode(file.get_ref<const std::string&>());
    // The iterator pair carries the length along, so zero bytes inside the decoded file are kept.
    return setupFile(std::string(bytes.begin(), bytes.end()));
}

}  // namespace

setSetupAction::setSetupAction(DownloadStepCalculator* dsc)
    : Action("requestActions.setSetup.setSetupAction"), dsc(dsc) {
    name = "setSetup";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void setSetupAction::execute(Request& request, const ActionArgs&) {
    logger().warning("handling set Setup");
    const Json device = checkedParameter(request, "device", ParameterKind::serial);
    const bool overwrite = truthy(commandParameter(request, "overwrite"));
    const Json file = checkedParameter(request, "file", ParameterKind::text);
    if (!truthy(file)) {
        request.addError("The \"file\" parameter is missing");
        return;
    }
    const setupFile setup = decodedSetup(file);
    const auto instruments = setupTargets(request, device);
    if (!instruments) return;
    for (const auto& instrument : *instruments) {
        // Noted ahead of the compatibility check, so it also counts for an instrument that then
        // refuses the setup.
        noteInteractiveUse(dsc, instrument->serial());
        if (!instrument->checkSetupCompatibility(setup.content())) {
            request.addError(std::string(setupNotCompatibleText));
            // A refusal or failed write adds its error and the loop goes on to the next
            // instrument; an exception ends it, with the earlier instruments already written.
            continue;
        }
        if (auto failure = writeAndLoadSetup(*instrument, setup, overwrite)) request.addError(std::move(*failure));
    }
}

}  // namespace quorral
