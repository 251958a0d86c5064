/*
 * Removes a stored copy in two stages: the catalogue is searched for a matching row, and the
 * store's owner then deletes what that row describes. The request never names a file to delete
 * directly, so a path that is not catalogued for this serial ends as "File not found". Exceptions
 * are logged here and passed on.
 */
#include "requestActions/deleteFromQuorral.h"

#include "dispatch/Request.h"
#include "autoFileDownload/autoDownloader.h"
#include "logger.h"
#include "requestActions/fileActions.h"
#include "requestActions/instrumentActions.h"
#include "common/truthy.h"

namespace quorral {

deleteFileAfdAction::deleteFileAfdAction(std::shared_ptr<autoDownloader> afd)
    : Action("requestActions.deleteFromQuorral.deleteFileAfdAction"), afdReference(std::move(afd)) {
    name = "deleteFromServer";
    setTokenRequire(EtokenRequireLevel::requireOnWifi);
}

void deleteFileAfdAction::execute(Request& request, const ActionArgs&) {
    try {
        logger().warning("handling delete from server");
        const Json device = commandParameter(request, "device");
        const Json value = commandParameter(request, "value");
        if (!truthy(device)) {
            request.addError("The \"device\" parameter is missing");
            return;
        }
        const std::string serial = deviceText(device);
        // Comes before the catalogue is opened, so an exception from it ends the request with no
        // row looked up.
        afdReference->requireStore();
        std::optional<File> row;
        {
            // The inner block closes this handle before deleteFile is called, so the search does
            // not hold the catalogue open during the deletion.
            Database db = openCatalogue(afdReference->db_path);
            // A value that is not a text names no catalogued copy.
            if (value.is_string()) {
                // The values fill the question marks in order, and the brackets keep the serial
                // and the path binding for both states.
                row = selectFirstFile(db, " FROM file WHERE device_serial = ? AND (status = ? OR status = ?) AND afdPath = ?",
                                      {serial, FileStatus::Downloaded, FileStatus::Disconnected, value.get<std::string>()});
            }
        }
        if (!row) {
            request.addError("File not found");
            return;
        }
        afdReference->deleteFile(*row, serial);
    } catch (const std::exception& e) {
        logger().error("delete file error", e.what());
        throw;
    }
}

}  // namespace quorral
