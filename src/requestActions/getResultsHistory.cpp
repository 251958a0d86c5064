/*
 * Answers with the recent history of the serials in the result store, written as text by one
 * shared ResultsHistoryWriter. execute reads the options once, sets an empty "Response", then
 * hands each serial to add_response, which fetches the window and lets the writer append to the
 * text. The text array is opened before the loop and has to be closed on both ways out, success
 * and exception, before it becomes the "Response".
 */
#include "requestActions/getResultsHistory.h"

#include "Measurement/lastValueContainer.h"
#include "Measurement/measurement.h"
#include "dispatch/ClientCommand.h"
#include "dispatch/RenderedJson.h"
#include "dispatch/Request.h"
#include "common/requestJson.h"
#include "requestActions/historyRecord.h"
#include "requestActions/resultsHistory.h"
#include "requestActions/instrumentActions.h"
#include "common/truthy.h"
#include "requestActions/checkedParameter.h"

#include <cstdint>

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
    // Compared with the boolean itself, so 1 or "true" leaves averaging off, while vibrationsDB
    // above goes by truthiness.
    const bool average = commandParameter(request, "average") == Json(true);
    // The 300 stands in only for an absent key; a "period" that is present but cannot be read as a
    // number becomes 3600 in historyPeriod.
    const Json period = commandParams(request.command()).value("period", Json(300));
    const long long timeFrame = historyPeriod(period);
    ResultsHistoryWriter history(ResultsChoice{
                               .average = average,
                               .results = options.results,
                               .vibrationsDB = options.vibrationsDB,
                               .failureText = "Error processing historical measurement for device ",
                           },
                           Request::logReplyLimit);
    // The reply of many instruments is large: it is written as text entry by
    // entry. When a run ends early, the entries written before stay, as a
    // tree, so that the reply reads as any other wherever it is looked at.
    RenderedJson entries(Request::logReplyLimit);
    entries.beginArray();
    try {
        for (const auto& serial : resultStore().serials()) add_response(entries, serial, timeFrame, history);
    } catch (...) {
        // Closing the array first makes the partial text complete JSON, which the parse below
        // needs. The limits are lifted because the text was produced here and may be large.
        entries.endArray();
        request.setResponseMember("Response", readRequestJson(entries.jsonText(), RequestJsonLimits{
                                                                                      .maxDepth = SIZE_MAX,
                                                                                      .maxValueBytes = SIZE_MAX,
                                                                                  }));
        // Passed on only now, so the caller learns of the failure with the partial reply already
        // in place.
        throw;
    }
    entries.endArray();
    request.setRenderedResponseMember("Response", std::move(entries));
}

void getHistoricalResultsAction::add_response(RenderedJson& entries, const std::string& device, long long timeFrame,
                                              ResultsHistoryWriter& history) {
    const auto window = resultStore().lastEntries(device, timeFrame);
    if (!window) return;
    history.write(entries, *window, device);
}

}  // namespace quorral
