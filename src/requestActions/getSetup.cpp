/*
 * Downloads the setup of the instruments that setupTargets finds for the "device" parameter and
 * adds each file to the reply as Base64. The whole run sits inside one try block, so an exception
 * from the parameter check, the download or the test for an empty result is logged here and then
 * rethrown to the caller.
 */
#include "requestActions/getSetup.h"

#include "Device/Device.h"
#include "dispatch/Request.h"
#include "logger.h"
#include "requestActions/instrumentActions.h"
#include "requestActions/setupActions.h"
#include "common/base64.h"
#include "requestActions/checkedParameter.h"

#include <stdexcept>

namespace quorral {

getSetupAction::getSetupAction(DownloadStepCalculator* dsc)
    : Action("requestActions.getSetup.getSetupAction"), dsc(dsc) {
    name = "getSetup";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void getSetupAction::execute(Request& request, const ActionArgs&) {
    try {
        logger().warning("handling get Setup");
        const Json device = checkedParameter(request, "device", ParameterKind::serial);
        const auto instruments = setupTargets(request, device);
        // No list means there is nothing to download, and the run ends without an exception.
        if (!instruments) return;
        for (const auto& instrument : *instruments) {
            noteInteractiveUse(dsc, instrument->serial());
            const auto file = instrument->connection()->downloadSetup();
            if (!file) throw std::runtime_error("the setup could not be read from device " + instrument->serial());
            request.add_to_Response(Json{{"Response", {{"setupfile", base64Encode(*file)}}}});
        }
    } catch (const std::exception& e) {
        logger().error("Get setup error " + std::string(e.what()));
        throw;
    }
}

}  // namespace quorral
