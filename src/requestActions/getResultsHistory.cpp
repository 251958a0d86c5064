#include "requestActions/getResultsHistory.h"

#include "Measurement/lastValueContainer.h"
#include "Measurement/measurement.h"
#include "UserInterface/ClientCommand.h"
#include "UserInterface/Request.h"
#include "requestActions/historyRecord.h"
#include "requestActions/resultsHistory.h"
#include "requestActions/instrumentActions.h"
#include "common/truthy.h"
#include "requestActions/checkedParameter.h"

namespace quorral {

getHistoricalResultsAction::getHistoricalResultsAction(DownloadStepCalculator* dsc)
    : Action("requestActions.getResultsHistory.getHistoricalResultsAction"), dsc(dsc) {
    name = "getResultsHistory";
    setTokenRequire(readOnlyTokenLevel());
}

void getHistoricalResultsAction::execute(Request& request, const ActionArgs&) {
    request.setResponseMember("Response", Json::array());
    const Options options{.results = checkedParameter(request, "results", ParameterKind::nameList),
                          .vibrationsDB = truthy(commandParameter(request, "vibrationsDB"))};
    const bool average = commandParameter(request, "average") == Json(true);
    const Json period = commandParams(request.command()).value("period", Json(300));
    const long long timeFrame = historyPeriod(period);
    ResultsHistory history(ResultsChoice{
        .average = average,
        .results = options.results,
        .vibrationsDB = options.vibrationsDB,
        .failureText = "Error processing historical measurement for device ",
    });
    for (const auto& serial : resultStore().serials()) add_response(request, serial, timeFrame, history);
}

void getHistoricalResultsAction::add_response(Request& request, const std::string& device, long long timeFrame,
                                              ResultsHistory& history) {
    const auto window = resultStore().lastEntries(device, timeFrame);
    if (!window) return;
    request.appendResponseEntry("Response", history.record(*window, device));
}

}  // namespace quorral
