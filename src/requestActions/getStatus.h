#pragma once
// "getStatus": the status record of each instrument that "Params"."devices"
// names (every instrument when it names none), read from the instrument
// now: "Response" [DeviceStatus, ...] in registry order (Device.h lists the
// record's twelve keys).
#include "dispatch/Action.h"

namespace quorral {

class DownloadStepCalculator;

class getStatusAction : public Action {
public:
    // The level is NeverRequire while "disabledExternalLogin" is on at
    // construction, else requireOnWifi.
    explicit getStatusAction(DownloadStepCalculator* dsc = nullptr);

    // "Response" is set to [] first; a failure ends the run with the
    // records read before it.
    void execute(Request& request, const ActionArgs& args) override;

    DownloadStepCalculator* const dsc;
};

}  // namespace quorral
