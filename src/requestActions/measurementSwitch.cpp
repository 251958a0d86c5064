/*
 * Switches measuring on or off for the selected instruments by building one part per instrument
 * and handing them to serveInstruments, which asks several side by side. The results come back in
 * the order of the parts and are matched by index to a separate list of serials, so that each
 * failure can be reported with its device.
 */
#include "requestActions/measurementSwitch.h"

#include "Device/Device.h"
#include "Device/DeviceCommunication.h"
#include "dispatch/Request.h"
#include "requestActions/instrumentActions.h"
#include "requestActions/checkedParameter.h"
#include "requestActions/perInstrument.h"

namespace quorral {

std::string measurementSwitchFailedText(bool turnOn, const std::string& serial) {
    return std::string(turnOn ? "Starting" : "Stopping") + " the measurement failed on device " + serial;
}

void switchMeasurement(Request& request, DownloadStepCalculator* dsc, bool turnOn) {
    const auto members = devices_manager().parse_devices(checkedParameter(request, "devices", ParameterKind::serialList));
    std::vector<InstrumentPart> parts;
    for (const auto& member : members) {
        // Comes before the instrument test, so a member that has a serial but is not an instrument
        // is noted too.
        if (const auto serial = memberSerial(*member)) noteInteractiveUse(dsc, *serial);
        const auto device = asInstrument(member);
        if (!device) continue;
        // The lambda runs later, possibly on another thread, so it captures device and turnOn by
        // value instead of referring to this loop's variables.
        parts.push_back({device->serial(), [device, turnOn]() -> std::optional<Json> {
                             return Json(device->connection()->set_measurement_active(turnOn));
                         }});
    }
    // Copied out first because parts is moved into serveInstruments below.
    std::vector<std::string> serials;
    for (const auto& part : parts) serials.push_back(part.serial);
    // Every part gives an entry: true, false or the error entry of one gone.
    const auto done = serveInstruments(turnOn ? "startMeasurement" : "stopMeasurement", std::move(parts), true);
    // The indexes agree as long as no part returns an empty optional: serveInstruments leaves
    // those out, which would shift the later entries against serials.
    for (std::size_t i = 0; i < done.size(); ++i) {
        // An error entry is an object and so differs from true just as false does; both get the
        // same error text.
        if (done[i] != Json(true)) request.addError(measurementSwitchFailedText(turnOn, serials[i]));
    }
}

}  // namespace quorral
