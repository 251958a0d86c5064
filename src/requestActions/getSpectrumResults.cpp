/*
 * Replies with the latest stored spectrum of each chosen member, converted to the unit shown to
 * the client. execute works in two stages: the loop notes the use of each member and queues a
 * function for it, then serveInstruments takes the queue and returns the entries that go into
 * "Response". The store is read inside the queued function, not in the loop.
 */
#include "requestActions/getSpectrumResults.h"

#include "Device/DeviceCommunication.h"
#include "Measurement/UnitConverter.h"
#include "Measurement/lastValueContainer.h"
#include "Measurement/measurement.h"
#include "dispatch/Request.h"
#include "requestActions/instrumentActions.h"
#include "requestActions/perInstrument.h"
#include "requestActions/resultValues.h"
#include "common/truthy.h"
#include "requestActions/checkedParameter.h"

namespace quorral {

getSpectrumAction::getSpectrumAction(DownloadStepCalculator* dsc)
    : Action("requestActions.getSpectrumResults.getSpectrumAction"), dsc(dsc) {
    name = "getSpectrumResults";
    setTokenRequire(readOnlyTokenLevel());
}

void getSpectrumAction::execute(Request& request, const ActionArgs&) {
    request.setResponseMember("Response", Json::array());
    const bool vibrationsDB = truthy(commandParameter(request, "vibrationsDB"));
    std::vector<InstrumentPart> parts;
    for (const auto& member : devices_manager().parse_devices(checkedParameter(request, "devices", ParameterKind::serialList))) {
        const auto serial = memberSerial(*member);
        if (!serial) continue;  // a member the store keeps no readings of
        noteInteractiveUse(dsc, *serial);
        // The function outlives this pass of the loop, so it holds its own copy of the serial; a
        // reference to it would dangle.
        parts.push_back({*serial, [serial = *serial, vibrationsDB]() -> std::optional<Json> {
                             const auto reading = resultStore()[serial];
                             if (reading->context.type == MeasurementType::METEO) return std::nullopt;
                             const auto unit = shownUnit(*reading, vibrationsDB);
                             MeasurementRecord record = reading->get_spectrum();
                             // The bands are converted into a separate list that replaces the old
                             // one only when complete, so a band that fails to convert never
                             // leaves a record with mixed units.
                             ValueList converted;
                             converted.reserve(record.results.size());
                             for (const auto& band : record.results)
                                 converted.push_back(UnitConverter::converted(*band, unit));
                             record.results = std::move(converted);
                             return record.toJson();
                         }});
    }
    for (auto& entry : serveInstruments(name, std::move(parts), false)) request.appendResponseEntry("Response", std::move(entry));
}

}  // namespace quorral
