#include "requestActions/getResults.h"

#include "Device/DeviceCommunication.h"
#include "Measurement/lastValueContainer.h"
#include "Measurement/measurement.h"
#include "UserInterface/Request.h"
#include "logger.h"
#include "requestActions/instrumentActions.h"
#include "requestActions/perInstrument.h"
#include "requestActions/resultValues.h"
#include "valueRules.h"
#include "requestActions/checkedParameter.h"
#include "jsonText.h"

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
                    .vibrationsDB = truthy(commandParameter(request, "vibrationsDB"))};
    const bool averaged = asksForAverage(commandParameter(request, "average"));
    std::vector<std::string> serials;
    for (const auto& member : devices_manager().parse_devices(checkedParameter(request, "devices", ParameterKind::serialList))) {
        auto serial = memberSerial(*member);
        if (!serial) continue;  // a member the store keeps no readings of
        noteInteractiveUse(dsc, *serial);
        // A "results" value of the wrong kind fails the command, at the
        // first instrument, not each instrument.
        if (serials.empty()) {
            selectResults({}, options.results);
            options.resultsText = replyText(options.results);
        }
        serials.push_back(std::move(*serial));
    }
    // The readings of one moment, taken together.
    const auto readings = resultStore().latest(serials);
    std::vector<RenderedPart> parts;
    parts.reserve(serials.size());
    for (std::size_t i = 0; i < serials.size(); ++i) {
        parts.push_back({serials[i], [this, &serial = serials[i], &reading = readings[i], averaged, &options] {
                             return add_response(serial, reading, averaged, options);
                         }});
    }
    request.setRenderedResponseMember("Response", serveRenderedInstruments(name, parts, Request::logReplyLimit));
}

std::shared_ptr<const RenderedJson> GetResultsAction::add_response(const std::string& serial,
                                                                   const LatestRecords::Reading& reading,
                                                                   bool averaged, const Options& options) {
    if (!reading) throw LastValueContainer::noLatestReading(serial);
    const auto unit = shownUnit(*reading, options.vibrationsDB);
    const std::string key =
        std::string(averaged ? "a" : "c") + (unit ? "u" + *unit : "-") + "|" + options.resultsText;
    auto made = records.get(serial, key, reading, [&] {
        MeasurementRecord record = averaged ? reading->getaveraged() : reading->get();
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
