#pragma once
// "getSetup": the active setup of the instrument "Params"."device" names,
// as a setup file (the 32-byte file header, then the setup) in Base64:
// "Response" {"setupfile": <text>}.
#include "dispatch/Action.h"

namespace quorral {

class DownloadStepCalculator;

class getSetupAction : public Action {
public:
    explicit getSetupAction(DownloadStepCalculator* dsc = nullptr);

    // Errors: "The "device" parameter is missing"; "Device not found" when
    // no connected instrument has that serial. Any failure of the read is
    // logged "Get setup error <text>" and passed on.
    void execute(Request& request, const ActionArgs& args) override;

    DownloadStepCalculator* const dsc;
};

}  // namespace quorral
