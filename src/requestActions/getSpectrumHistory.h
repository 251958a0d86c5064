#pragma once
// "getSpectrumHistory": the recent one-second history of spectra of each
// instrument that "Params"."devices" names (every instrument when it names
// none): "Response" [HistoryRecord, ...] (historyRecord.h) with one series
// per band, in registry order. "period" gives the number of newest seconds
// (300), "vibrationsDB" shows vibration spectra in dB. Weather readings are
// passed over.
#include "dispatch/Action.h"
#include "common/json.h"

#include <string>

namespace quorral {

class DownloadStepCalculator;

class getHistoricalSpectrumAction : public Action {
public:
    // The level is NeverRequire while "disabledExternalLogin" is on at
    // construction, else requireOnWifi.
    explicit getHistoricalSpectrumAction(DownloadStepCalculator* dsc = nullptr);

    // "Response" is set to [] first; each chosen instrument's interactive
    // use is noted before its history is read; an instrument whose history
    // is empty gets no entry. A spectrum that cannot be built while the band
    // names are gathered ends the run with the entries made before it.
    void execute(Request& request, const ActionArgs& args) override;

    DownloadStepCalculator* const dsc;

private:
    static void add_response(Request& request, const std::string& device, long long timeFrame,
                             bool vibrationsDB);
};

}  // namespace quorral
