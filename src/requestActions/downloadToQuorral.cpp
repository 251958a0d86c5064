/*
 * Starts a copy of one instrument file into the local store and returns while the transfer goes on
 * in the background. Unless "force" is set, the catalogue is asked first whether a complete copy
 * exists. The instrument's own file list then has to contain the path, and a claim on the file
 * must be won before the transfer starts. The catalogue is opened for short stretches, and the
 * claim travels with the transfer.
 */
#include "requestActions/downloadToQuorral.h"

#include "Device/Disconnected.h"
#include "Device/deviceSelection.h"
#include "FolderParser.h"
#include "dispatch/Request.h"
#include "autoFileDownload/autoDownloader.h"
#include "autoFileDownload/storePath.h"
#include "logger.h"
#include "requestActions/fileActions.h"
#include "requestActions/instrumentActions.h"
#include "common/truthy.h"

#include <iostream>

namespace quorral {

downloadFileAfdAction::downloadFileAfdAction(std::shared_ptr<autoDownloader> afd, ConnectedInstruments instruments)
    : Action("requestActions.downloadToQuorral.downloadFileAfdAction"), afdReference(std::move(afd)),
      instruments_(std::move(instruments)) {
    name = "downloadToServer";
    setTokenRequire(EtokenRequireLevel::requireOnWifi);
}

void downloadFileAfdAction::execute(Request& request, const ActionArgs&) {
    try {
        logger().warning("handling download to server");
        const Json device = commandParameter(request, "device");
        const Json value = commandParameter(request, "value");
        const Json force = commandParameter(request, "force", false);
        if (!truthy(device)) {
            request.addError("The \"device\" parameter is missing");
            return;
        }
        const std::string serial = deviceText(device);
        afdReference->requireStore();
        // A value that is not a text gives an empty path here; the is_string tests further down
        // keep that empty path from being taken for a real one.
        const std::string path = value.is_string() ? value.get<std::string>() : std::string();
        // Taken once, so the test for emptiness and the loop below see the same instruments.
        const auto connected = instruments_();
        if (connected.empty()) {
            request.addError("Device not found");
            return;
        }
        // With "force" the complete copy is not looked for, so a file already stored can be
        // fetched again. The tests for a transfer under way still apply.
        if (!truthy(force) && value.is_string()) {
            Database db = openCatalogue(afdReference->db_path);
            const auto stored = selectFirstFile(db, " FROM file WHERE device_serial = ? AND status = ? AND onDevicePath = ?",
                                                {serial, FileStatus::Downloaded, path});
            if (stored) {
                request.addError("file already downloaded");
                return;
            }
        }
        bool found = false;
        for (const auto& instrument : connected) {
            if (!namesMember(*instrument, device)) continue;
            found = true;
            const auto& helper = instrument->connection();
            FolderParser parser(workingFolderAddress(*helper), *helper);
            const auto files = parser.FolderFlat();
            // The path must match an entry of the instrument's flat list exactly. The entry found,
            // not the client's text, is what gets claimed and transferred.
            const auto file = std::find_if(files.begin(), files.end(),
                                           [&](const DeviceFilePtr& f) { return value.is_string() && instrumentPath(*f) == path; });
            if (file == files.end()) continue;
            const std::string instrumentSerial = instrument->serial();
            std::optional<File> row;
            {
                // The handle is closed at the end of this block, before the claim is asked for and
                // the transfer begins.
                Database db = openCatalogue(afdReference->db_path);
                row = selectFirstFile(db, " FROM file WHERE device_serial = ? AND onDevicePath = ?", {serial, path});
            }
            auto claim = afdReference->claimDownload(instrumentSerial, **file);
            // Either sign of a transfer under way refuses the request: the claim was not granted,
            // or the catalogue row says Downloading or Current. A file without a row needs the
            // claim alone. When the row is what refuses, the claim just won is given up as the
            // function returns.
            if (!claim || (row && (row->status == FileStatus::Downloading || row->status == FileStatus::Current))) {
                request.addError("File is beeing downloaded");
                return;
            }
            // The claim is moved along so that it does not end with this function. A successful
            // start adds nothing to the reply, and a later failure of the transfer is not reported
            // through this request.
            afdReference->downloadInBackground(instrumentSerial, *file, std::move(claim));
            return;
        }
        if (!found) request.addError("Device not found");
    } catch (const std::exception& e) {
        logger().error("download file error", e.what());
        throw;
    }
}

}  // namespace quorral
