#include "requestActions/getDeviceFiles.h"

#include "Device/Device.h"
#include "Device/DeviceCommunication.h"
#include "FileFilter.h"
#include "FolderParser.h"
#include "UserInterface/ClientCommand.h"
#include "UserInterface/Request.h"
#include "requestActions/checkedParameter.h"
#include "requestActions/fileActions.h"
#include "requestActions/instrumentActions.h"

namespace quorral {

GetDeviceFiles::GetDeviceFiles(DownloadStepCalculator* dsc)
    : Action("requestActions.getDeviceFiles.GetDeviceFiles"), dsc(dsc) {
    name = "getFileList";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void GetDeviceFiles::execute(Request& request, const ActionArgs&) {
    const Json params = commandParams(request.command());
    const Json devices = checkedParameter(request, "devices", ParameterKind::serialList);
    const Json mode = params.value("mode", Json("flat"));
    const FileFilter filter = FileFilter::fromJson(params.value("types", Json::array()),
                                                   params.value("startDate", Json(FileFilter::defaultStartDate)),
                                                   params.value("endDate", Json(FileFilter::defaultEndDate)));

    Json result = Json::array();
    for (const auto& member : devices_manager().parse_devices(devices)) {
        const auto device = asInstrument(member);
        if (!device) continue;
        noteInteractiveUse(dsc, device->serial());
        connectionHelper& connection = *device->connection();
        FolderParser parser(workingFolderAddress(connection), connection);
        if (mode == "flat") {
            result.push_back({{"serial", device->serial()}, {"type", device->info().name},
                              {"files", parser.FolderFlatAsJson(filter)}});
        } else if (mode == "tree") {
            result.push_back({{"serial", device->serial()}, {"type", device->info().name},
                              {"files", parser.FolderTreeAsJson(filter)}});
        } else {
            request.addError("mode invalid");
        }
    }
    request.setResponseMember("Response", std::move(result));
}

}  // namespace quorral
