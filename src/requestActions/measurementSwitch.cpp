#include "requestActions/measurementSwitch.h"

#include "Device/Device.h"
#include "Device/DeviceCommunication.h"
#include "UserInterface/Request.h"
#include "requestActions/instrumentActions.h"
#include "requestActions/checkedParameter.h"

namespace quorral {

std::string measurementSwitchFailedText(bool turnOn, const std::string& serial) {
    return std::string(turnOn ? "Starting" : "Stopping") + " the measurement failed on device " + serial;
}

void switchMeasurement(Request& request, DownloadStepCalculator* dsc, bool turnOn) {
    const auto members = devices_manager().parse_devices(checkedParameter(request, "devices", ParameterKind::serialList));
    for (const auto& member : members) {
        if (const auto serial = memberSerial(*member)) noteInteractiveUse(dsc, *serial);
        const auto device = asInstrument(member);
        if (!device) continue;
        if (!device->connection()->set_measurement_active(turnOn)) {
            request.addError(measurementSwitchFailedText(turnOn, device->serial()));
        }
    }
}

}  // namespace quorral
