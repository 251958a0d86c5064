#pragma once
// "getResultsHistory": the recent one-second history of results of every
// instrument the recent-values store holds a history of, connected or not:
// "Response" [HistoryRecord, ...] (historyRecord.h). "period" gives the
// number of newest seconds (300), "results" picks result names, "average"
// (exactly true) gives the averaged values, "vibrationsDB" shows vibration
// readings in dB. "devices" is not read.
#include "dispatch/Action.h"
#include "common/json.h"

#include <string>

namespace quorral {

class DownloadStepCalculator;
class RenderedJson;
class Request;
class ResultsHistoryWriter;

class getHistoricalResultsAction : public Action {
public:
    // The level is NeverRequire while "disabledExternalLogin" is on at
    // construction, else requireOnWifi. `dsc` is kept and never used: a
    // history read is no interactive use of an instrument.
    explicit getHistoricalResultsAction(DownloadStepCalculator* dsc = nullptr);

    // "Response" is set to [] first; a serial whose history is empty gets no
    // entry. The entries are written as text one after the other (a rendered
    // "Response"). A "results" value that cannot be searched ends the run
    // with the entries made before it.
    void execute(Request& request, const ActionArgs& args) override;

    DownloadStepCalculator* const dsc;

private:
    struct Options {
        Json results;
        bool vibrationsDB = false;
    };
    static void add_response(RenderedJson& entries, const std::string& device, long long timeFrame,
                             ResultsHistoryWriter& history);
};

}  // namespace quorral
