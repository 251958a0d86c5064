#pragma once
// "copySetup": reads the active setup of the instrument "Params".
// "sourceDevice" names and writes it into each connected instrument that
// "Params"."targetDevices" (a list of serials) names, in registry order,
// asking each to load it by its name. "overwrite" as for "setSetup". The
// reply carries no "Response".
#include "dispatch/Action.h"

namespace quorral {

class DownloadStepCalculator;

class copySetupAction : public Action {
public:
    explicit copySetupAction(DownloadStepCalculator* dsc = nullptr);

    // Checked in this order: "The "targetDevices" parameter is missing",
    // "The "device" parameter is missing" (no "sourceDevice"), "Getting
    // source setup failed" (no such instrument, or its setup could not be
    // read). Per target: "The setup file is not compatible with the device",
    // or the text of a failed write or load; then "Device not found" once
    // when a requested target is not connected. Failures of the run are
    // logged "copy setup error <text>" and do not leave the action; the
    // targets written before one stay written.
    void execute(Request& request, const ActionArgs& args) override;

    DownloadStepCalculator* const dsc;
};

}  // namespace quorral
