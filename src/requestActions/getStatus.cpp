/*
 * Collects a status record from each chosen instrument. The loop notes the use of the members and
 * queues one reading function per instrument; serveInstruments then takes the queue, and the
 * records it returns are appended to the "Response" that was set to an empty list at the start.
 */
#include "requestActions/getStatus.h"

#include "Device/Device.h"
#include "Device/DeviceCommunication.h"
#include "dispatch/Request.h"
#include "requestActions/instrumentActions.h"
#include "requestActions/checkedParameter.h"
#include "requestActions/perInstrument.h"

namespace quorral {

getStatusAction::getStatusAction(DownloadStepCalculator* dsc)
    : Action("requestActions.getStatus.getStatusAction"), dsc(dsc) {
    name = "getStatus";
    setTokenRequire(readOnlyTokenLevel());
}

void getStatusAction::execute(Request& request, const ActionArgs&) {
    request.setResponseMember("Response", Json::array());
    std::vector<InstrumentPart> parts;
    for (const auto& member : devices_manager().parse_devices(checkedParameter(request, "devices", ParameterKind::serialList))) {
        // This comes before the instrument check, so the weather station's use is noted too
        // although it gives no record.
        if (const auto serial = memberSerial(*member)) noteInteractiveUse(dsc, *serial);
        const auto device = asInstrument(member);
        if (!device) continue;
        parts.push_back({device->serial(), [device]() -> std::optional<Json> { return device->get_device_status(); }});
    }
    for (auto& record : serveInstruments(name, std::move(parts), true)) request.appendResponseEntry("Response", std::move(record));
}

}  // namespace quorral
