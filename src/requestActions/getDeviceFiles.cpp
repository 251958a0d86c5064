/*
 * Lists the files of several instruments in one reply. The request's parameters are read and the
 * filter built first, then the named devices are narrowed to instruments. Each instrument's folder
 * tree is parsed in its own call under askSideBySide, which leaves either an entry or an exception
 * in that instrument's slot. Only afterwards are the slots walked in order to build the reply.
 */
#include "requestActions/getDeviceFiles.h"

#include "Device/Device.h"
#include "Device/DeviceCommunication.h"
#include "FileFilter.h"
#include "FolderParser.h"
#include "dispatch/ClientCommand.h"
#include "dispatch/Request.h"
#include "requestActions/checkedParameter.h"
#include "requestActions/fileActions.h"
#include "requestActions/instrumentActions.h"
#include "requestActions/perInstrument.h"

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

    std::vector<std::shared_ptr<Device>> instruments;
    for (const auto& member : devices_manager().parse_devices(devices)) {
        // Members that asInstrument gives nothing for are passed over without an error.
        if (auto device = asInstrument(member)) {
            noteInteractiveUse(dsc, device->serial());
            instruments.push_back(std::move(device));
        }
    }
    // Each instrument's listing is read over its own link, side by side;
    // the reply is put together in the instruments' order as if they had
    // been read one after the other: an instrument that fails ends the
    // action there.
    struct Listing {
        std::optional<Json> entry;  // no value: "mode invalid"
        std::exception_ptr failure;
    };
    // Sized before the calls start, so each one writes only its own slot and the vector never
    // moves under them.
    std::vector<Listing> listings(instruments.size());
    askSideBySide(name, instruments.size(), [&](std::size_t i) {
        try {
            const auto& device = instruments[i];
            connectionHelper& connection = *device->connection();
            FolderParser parser(workingFolderAddress(connection), connection);
            if (mode == "flat") {
                listings[i].entry = Json{{"serial", device->serial()}, {"type", device->info().name},
                                         {"files", parser.FolderFlatAsJson(filter)}};
            } else if (mode == "tree") {
                listings[i].entry = Json{{"serial", device->serial()}, {"type", device->info().name},
                                         {"files", parser.FolderTreeAsJson(filter)}};
            }
        } catch (...) {
            // Kept for the ordered walk below: if instruments 2 and 0 both fail, the error of 0 is
            // reported, whichever failed first.
            listings[i].failure = std::current_exception();
        }
    });
    Json result = Json::array();
    for (auto& listing : listings) {
        // Leaves before the response is set, so the entries of earlier instruments are dropped as
        // well.
        if (listing.failure) std::rethrow_exception(listing.failure);
        if (listing.entry) {
            result.push_back(std::move(*listing.entry));
        } else {
            // With mode "list" and three instruments, this adds three errors and the response is
            // an empty array.
            request.addError("mode invalid");
        }
    }
    request.setResponseMember("Response", std::move(result));
}

}  // namespace quorral
