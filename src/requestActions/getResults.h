#pragma once
// "getResults": the latest reading of each member that "Params"."devices"
// names (every member when it names none), from the recent-values store:
// "Response" [MeasurementRecord, ...] in registry order, the results in the
// unit the client is to see. "results" picks result names, "average" (true
// or 1) gives the averaged values with "integration period", and
// "vibrationsDB" shows vibration readings in dB.
#include "dispatch/Action.h"
#include "requestActions/latestRecords.h"
#include "common/json.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quorral {

class DownloadStepCalculator;
class Request;

class GetResultsAction : public Action {
public:
    // The level is NeverRequire while "disabledExternalLogin" is on at
    // construction, else requireOnWifi.
    explicit GetResultsAction(DownloadStepCalculator* dsc = nullptr);

    // "Response" is set to [] first. A member without a reading in the store
    // ends the run with the entries made before it. A value that cannot be
    // brought into the unit leaves it and the later values of the entry as
    // read, with the warning "Problem converting unit".
    void execute(Request& request, const ActionArgs& args) override;

    DownloadStepCalculator* const dsc;

private:
    struct Options {
        Json results;
        bool vibrationsDB = false;
        bool averaged = false;
        std::string key;  // what the records are kept by: the options and `results` as text
    };
    // One run: the instruments' serials and readings, in order.
    struct Run {
        GetResultsAction& action;
        const std::vector<std::string>& serials;
        const std::vector<LatestRecords::Reading>& readings;
        const Options& options;
    };
    // The entry of the instrument at `index` of the run.
    std::shared_ptr<const RenderedJson> add_response(const Run& run, std::size_t index);

    LatestRecords records;
};

}  // namespace quorral
