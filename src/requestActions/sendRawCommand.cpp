/*
 * Turns one client request into one deferred read per addressed instrument and gathers the replies
 * into the response. The execute method checks the parameters, builds a list of parts that each
 * pair a serial with a callable, and hands the list to serveInstruments. The raw text is sent only
 * inside those callables, not while the list is being built.
 */
#include "requestActions/sendRawCommand.h"

#include "Device/Device.h"
#include "Device/DeviceCommunication.h"
#include "dispatch/Request.h"
#include "requestActions/instrumentActions.h"
#include "requestActions/perInstrument.h"
#include "common/truthy.h"
#include "requestActions/checkedParameter.h"

namespace quorral {

sendRawCommandAction::sendRawCommandAction(DownloadStepCalculator* dsc)
    : Action("requestActions.sendRawCommand.sendRawCommandAction"), dsc(dsc) {
    name = "sendRawCommand";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void sendRawCommandAction::execute(Request& request, const ActionArgs&) {
    const Json command = checkedParameter(request, "command", ParameterKind::text);
    if (!truthy(command)) {
        request.addError("The \"command\" parameter is missing");
        return;
    }
    const Json devices = checkedParameter(request, "devices", ParameterKind::serialList);
    Json replies = Json::array();
    request.setResponseMember("Response", replies);
    std::vector<InstrumentPart> parts;
    for (const auto& member : devices_manager().parse_devices(devices)) {
        // Use is noted before the instrument test, so a member with a serial is noted even if it
        // is then skipped.
        if (const auto serial = memberSerial(*member)) noteInteractiveUse(dsc, *serial);
        const auto device = asInstrument(member);
        if (!device) continue;
        // A command that is not text fails here, at the first instrument.
        const std::string& text = command.get_ref<const std::string&>();
        // The callable holds its own copies of the device pointer and the text, since it outlives
        // this loop pass.
        parts.push_back({device->serial(), [device, text]() -> std::optional<Json> {
                             const std::string reply = device->connection()->connectionInterface->read_singleStr(text);
                             return Json{{"serial", device->serial()}, {"response", reply}};
                         }});
    }
    for (auto& reply : serveInstruments(name, std::move(parts), true)) replies.push_back(std::move(reply));
    request.setResponseMember("Response", replies);
}

}  // namespace quorral
