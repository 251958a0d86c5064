#pragma once
// "getSpectrumResults": the spectrum of the latest reading of each member
// that "Params"."devices" names (every member when it names none), from the
// recent-values store: "Response" [spectrum record, ...] in registry order,
// the bands in the unit the client is to see ("vibrationsDB" shows
// vibration spectra in dB). Weather readings give no entry.
#include "dispatch/Action.h"

namespace quorral {

class DownloadStepCalculator;

class getSpectrumAction : public Action {
public:
    // The level is NeverRequire while "disabledExternalLogin" is on at
    // construction, else requireOnWifi.
    explicit getSpectrumAction(DownloadStepCalculator* dsc = nullptr);

    // "Response" is set to [] first. A member without a reading, a spectrum
    // that cannot be built and a band that cannot be brought into the unit
    // end the run with the entries made before it.
    void execute(Request& request, const ActionArgs& args) override;

    DownloadStepCalculator* const dsc;
};

}  // namespace quorral
