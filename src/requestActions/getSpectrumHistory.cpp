/*
 * Builds history entries for the chosen registry members from their stored spectra. execute reads
 * the options, turns the "devices" list into members, and for each one with a serial notes the use
 * and calls add_response. That method fetches the window and leaves the series building to
 * historyRecord, to which it gives a callback that extracts the band values of a reading.
 */
#include "requestActions/getSpectrumHistory.h"

#include "Device/DeviceCommunication.h"
#include "Measurement/lastValueContainer.h"
#include "Measurement/measurement.h"
#include "dispatch/ClientCommand.h"
#include "dispatch/Request.h"
#include "requestActions/historyRecord.h"
#include "requestActions/instrumentActions.h"
#include "common/truthy.h"
#include "requestActions/checkedParameter.h"

namespace quorral {

getHistoricalSpectrumAction::getHistoricalSpectrumAction(DownloadStepCalculator* dsc)
    : Action("requestActions.getSpectrumHistory.getHistoricalSpectrumAction"), dsc(dsc) {
    name = "getSpectrumHistory";
    setTokenRequire(readOnlyTokenLevel());
}

void getHistoricalSpectrumAction::execute(Request& request, const ActionArgs&) {
    request.setResponseMember("Response", Json::array());
    const bool vibrationsDB = truthy(commandParameter(request, "vibrationsDB"));
    const Json devices = checkedParameter(request, "devices", ParameterKind::serialList);
    const long long timeFrame = historyPeriod(commandParams(request.command()).value("period", Json(300)));
    for (const auto& member : devices_manager().parse_devices(devices)) {
        const auto serial = memberSerial(*member);
        if (!serial) continue;  // a member the store keeps no readings of
        noteInteractiveUse(dsc, *serial);
        add_response(request, *serial, timeFrame, vibrationsDB);
    }
}

void getHistoricalSpectrumAction::add_response(Request& request, const std::string& device,
                                               long long timeFrame, bool vibrationsDB) {
    const auto window = resultStore().lastEntries(device, timeFrame);
    if (!window) return;
    const HistorySource source{
        .values = [](const Measurement& reading) -> std::optional<ValueList> {
            if (reading.context.type == MeasurementType::METEO) return std::nullopt;
            return reading.get_spectrum().results;
        },
        .vibrationsDB = vibrationsDB,
        .failureText = "Error processing historical spectrum for device ",
    };
    request.appendResponseEntry("Response", historyRecord(*window, device, source));
}

}  // namespace quorral
