#include "requestActions/getStatus.h"

#include "Device/Device.h"
#include "Device/DeviceCommunication.h"
#include "UserInterface/Request.h"
#include "requestActions/instrumentActions.h"
#include "requestActions/checkedParameter.h"

namespace quorral {

getStatusAction::getStatusAction(DownloadStepCalculator* dsc)
    : Action("requestActions.getStatus.getStatusAction"), dsc(dsc) {
    name = "getStatus";
    setTokenRequire(readOnlyTokenLevel());
}

void getStatusAction::execute(Request& request, const ActionArgs&) {
    request.setResponseMember("Response", Json::array());
    for (const auto& member : devices_manager().parse_devices(checkedParameter(request, "devices", ParameterKind::serialList))) {
        if (const auto serial = memberSerial(*member)) noteInteractiveUse(dsc, *serial);
        const auto device = asInstrument(member);
        if (!device) continue;
        request.appendResponseEntry("Response", device->get_device_status());
    }
}

}  // namespace quorral
