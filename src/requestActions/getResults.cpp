#include "requestActions/getResults.h"

#include "Device/DeviceCommunication.h"
#include "Measurement/lastValueContainer.h"
#include "Measurement/measurement.h"
#include "dispatch/Request.h"
#include "logger.h"
#include "requestActions/instrumentActions.h"
#include "requestActions/perInstrument.h"
#include "requestActions/resultValues.h"
#include "common/truthy.h"
#include "requestActions/checkedParameter.h"
#include "common/jsonText.h"

namespace quorral {

namespace {

// "average" asks for the averaged values when it equals true: true or the
// number 1.
bool asksForAverage(const Json& average) {
    if (average.is_boolean()) return average.get<bool>();
    if (average.is_number()) return average.get<double>() == 1.0;
    return false;
}

}  // namespace

GetResultsAction::GetResultsAction(DownloadStepCalculator* dsc)
    : Action("requestActions.getResults.GetResultsAction"), dsc(dsc) {
    name = "getResults";
    setTokenRequire(readOnlyTokenLevel());
}

void GetResultsAction::execute(Request& request, const ActionArgs&) {
    request.setResponseMember("Response", Json::array());
    Options options{.results = checkedParameter(request, "results", ParameterKind::nameList),
                    .vibrationsDB = truthy(commandParameter(request, "vibrationsDB")),
                    .averaged = asksForAverage(commandParameter(request, "average"))};
    std::vector<std::string> serials;
    for (const auto& member : devices_manager().parse_devices(checkedParameter(request, "devices", ParameterKind::serialList))) {
        auto serial = memberSerial(*member);
        if (!serial) continue;  // a member the store keeps no readings of
        noteInteractiveUse(dsc, *serial);
        // A "results" value of the wrong kind fails the command, at the
        // first instrument, not each instrument.
        if (serials.empty()) {
            selectResults({}, options.results);
            // What the records of this request are kept by.
            options.key = std::string(options.averaged ? "a" : "c") + (options.vibrationsDB ? "v" : "-") + "|" +
                          replyText(options.results);
        }
        serials.push_back(std::move(*serial));
    }
    // The readings of one moment, taken together.
    const auto readings = resultStore().latest(serials);
    const Run run{*this, serials, readings, options};
    std::vector<RenderedPart> parts;
    parts.reserve(serials.size());
    for (std::size_t i = 0; i < serials.size(); ++i) {
        // A pointer and an index: the call takes no memory of its own.
        parts.push_back({serials[i], [&run, i] { return run.action.add_response(run, i); }});
    }
    request.setRenderedResponseMember("Response", serveRenderedInstruments(name, parts, Request::logReplyLimit));
}

std::shared_ptr<const RenderedJson> GetResultsAction::add_response(const Run& run, std::size_t index) {
    const std::string& serial = run.serials[index];
    const LatestRecords::Reading& reading = run.readings[index];
    const Options& options = run.options;
    if (!reading) throw LastValueContainer::noLatestReading(serial);
    // The unit follows from the reading and the options the key holds.
    auto made = records.get(serial, options.key, reading, [&] {
        const auto unit = shownUnit(*reading, options.vibrationsDB);
        MeasurementRecord record = options.averaged ? reading->getaveraged() : reading->get();
        record.results = selectResults(std::move(record.results), options.results);
        auto converted = convertValues(record.results, unit);
        record.results = std::move(converted.values);
        LatestRecords::Record made{RenderedJson(Request::logReplyLimit), converted.complete};
        writeRecord(made.entry, record);
        return made;
    });
    if (!made->complete) logger().warning("Problem converting unit");
    return {made, &made->entry};
}

}  // namespace quorral
