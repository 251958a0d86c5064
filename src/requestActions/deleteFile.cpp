/*
 * Deletes one file on the named instrument and then reports that to the local store. The
 * parameters are checked first, then the instrument is looked up, and the store hears of the
 * deletion after the instrument has confirmed it. A refusal by the instrument becomes an error in
 * the reply, whereas a failed exchange travels as an exception through serve and execute, which
 * each log it and pass it on.
 */
#include "requestActions/deleteFile.h"

#include "Device/Device.h"
#include "autoFileDownload/fileTransfers.h"
#include "Device/Disconnected.h"
#include "dispatch/Request.h"
#include "autoFileDownload/storedFiles.h"
#include "logger.h"
#include "requestActions/checkedParameter.h"
#include "requestActions/instrumentActions.h"
#include "common/truthy.h"

#include <stdexcept>

namespace quorral {

namespace {

// Tells the local store, when there is one; its failure is only logged.
void noteDeletion(const std::string& serial, const std::string& path) {
    try {
        // Without a store there is nothing to tell. An exception must not leave this function: the
        // file is already gone from the instrument, and the client would otherwise be told that
        // the deletion failed.
        if (StoredFiles* store = fileTransfers().storedFiles()) store->fileDeletedFromDevice(serial, path);
    } catch (const std::exception& e) {
        logger().error(e.what());
    }
}

}  // namespace

deleteFileAction::deleteFileAction(DownloadStepCalculator* dsc)
    : Action("requestActions.deleteFile.deleteFileAction"), dsc(dsc) {
    name = "deleteFile";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void deleteFileAction::execute(Request& request, const ActionArgs&) {
    logger().warning("handling delete file");
    try {
        serve(request);
    } catch (const std::exception& e) {
        logger().error("delete file error", failureText(e));
        throw;
    }
}

void deleteFileAction::serve(Request& request) {
    const Json device = checkedParameter(request, "device", ParameterKind::serial);
    const Json path = checkedParameter(request, "path", ParameterKind::text);
    if (!truthy(device)) {
        request.addError("The \"device\" parameter is missing");
        return;
    }
    if (!truthy(path)) {
        request.addError("The \"path\" parameter is missing");
        return;
    }
    // The reference points into `path`, which therefore has to outlive the loop. The checks above
    // leave a text that is not empty, so get_ref cannot meet another type.
    const auto& file = path.get_ref<const std::string&>();
    const auto instruments = namedInstruments(device);
    if (instruments.empty()) {
        request.addError("Device not found");
        return;
    }
    for (const auto& instrument : instruments) {
        noteInteractiveUse(dsc, instrument->serial());
        try {
            const auto deleted = instrument->connection()->deleteFile(file);
            // The result has three outcomes: empty means the exchange failed, false that the
            // instrument refused, true that the file is deleted. Emptiness must be ruled out
            // before the value is read.
            if (!deleted) throw std::runtime_error("the exchange with the device failed");
            if (*deleted) {
                noteDeletion(instrument->serial(), file);
                request.add_to_Response(Json{{"Response", {{"message", "File deleted successfully"}}}});
            } else {
                request.addError("error deleting file, is measurement stopped?");
            }
        } catch (const std::exception& e) {
            logger().error("Error delete file", failureText(e));
            throw;
        }
    }
}

}  // namespace quorral
