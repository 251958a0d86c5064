#include "requestActions/getStatus.h"

#include "Device/Device.h"
#include "Device/DeviceCommunication.h"
#include "UserInterface/Request.h"
#include "requestActions/instrumentActions.h"
#include "requestActions/perInstrument.h"

namespace quorral {

getStatusAction::getStatusAction(DownloadStepCalculator* dsc)
    : Action("requestActions.getStatus.getStatusAction"), dsc(dsc) {
    name = "getStatus";
    setTokenRequire(readOnlyTokenLevel());
}

void getStatusAction::execute(Request& request, const ActionArgs&) {
    Json records = Json::array();
    request.setResponseMember("Response", records);
    std::vector<InstrumentPart> parts;
    for (const auto& member : devices_manager().parse_devices(commandParameter(request, "devices"))) {
        if (const auto serial = memberSerial(*member)) noteInteractiveUse(dsc, *serial);
        const auto device = asInstrument(member);
        if (!device) continue;
        parts.push_back({device->serial(), [device]() -> std::optional<Json> { return device->get_device_status(); }});
    }
    for (auto& record : serveInstruments(name, std::move(parts), true)) records.push_back(std::move(record));
    request.setResponseMember("Response", records);
}

}  // namespace quorral
