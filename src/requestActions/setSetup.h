#pragma once
// "setSetup": writes the setup file "Params"."file" (Base64) into the
// instrument "Params"."device" names and asks it to load that setup by its
// name. "overwrite" (by its truth value) lets the write replace a stored
// setup of the same name. The instrument's measurement is left stopped.
// The reply carries no "Response".
#include "dispatch/Action.h"

namespace quorral {

class DownloadStepCalculator;

class setSetupAction : public Action {
public:
    explicit setSetupAction(DownloadStepCalculator* dsc = nullptr);

    // Checked in this order: "The "file" parameter is missing"; the file is
    // decoded (a failure is passed on); "The "device" parameter is missing";
    // "Device not found" when no connected instrument has that serial. Then
    // per instrument: "The setup file is not compatible with the device", or
    // the text of a failed write or load.
    void execute(Request& request, const ActionArgs& args) override;

    DownloadStepCalculator* const dsc;
};

}  // namespace quorral
