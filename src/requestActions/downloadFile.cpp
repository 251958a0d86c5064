/*
 * Answers a download from one of three sources: the local store, a file on the instrument, or the
 * file being recorded. The store is tried first, and the instruments are looked up when it has no
 * copy or may not be used. In each case the request becomes a file reply and the bytes follow
 * later, from a worker thread or the transfer engine's callbacks, so whatever those need is
 * captured by value or shared ownership. What can be refused early is tested before
 * setResponseFile, while the reply can still carry an error.
 */
#include "requestActions/downloadFile.h"

#include "Device/Device.h"
#include "Device/Disconnected.h"
#include "dispatch/Request.h"
#include "autoFileDownload/storedFiles.h"
#include "logger.h"
#include "requestActions/checkedParameter.h"
#include "requestActions/fileActions.h"
#include "requestActions/instrumentActions.h"
#include "common/requestException.h"
#include "common/workerThreads.h"
#include "common/truthy.h"

#include <exception>
#include <istream>
#include <memory>
#include <stdexcept>

namespace quorral {

namespace {

// The start position of a download from the instrument: a whole number, 0
// when absent.
long long offsetParameter(const Request& request) {
    const Json offset = commandParameter(request, "offset");
    if (offset.is_null()) return 0;
    // The type is tested first, so get runs on whole numbers alone: 1024 passes, while -1, 10.5
    // and "10" are refused.
    if (!offset.is_number_integer() || offset.get<long long>() < 0) {
        throw requestException("The \"offset\" parameter must be a whole number of 0 or more");
    }
    return offset.get<long long>();
}

void sendByPath(Request& request, const Device& device, const std::string& path, long long offset) {
    try {
        readFolderTree(device);
        // The transfer can outlast this call, so its container and callbacks share ownership of
        // the request instead of keeping the reference.
        const auto reply = request.shared_from_this();
        Downloader::Request download;
        download.path = path;
        download.deviceSerial = device.serial();
        download.offset = offset;
        download.container = std::make_shared<ReplyBlocks>(reply);
        // The reply is marked ready when the transfer ends, however it ends:
        // the guard goes with the transfer's callbacks.
        download.finishedCallback = [guard = FileReplyGuard(reply)](const Bytes&) { guard.request().setReady(); };
        // Holds its own copy of the path for the same reason. It just logs; ending the reply is
        // left to the guard in the other callback.
        download.failedCallback = [path](const std::exception_ptr& error) {
            logger().error("Error download by path", path, failureText(error));
        };
        download.prio = Priority::HIGH;
        // A client that has gone stops the transfer.
        download.stop = reply->fileStopToken();
        if (!fileEngine().startDownloadByPath(std::move(download), device.connection())) {
            throw std::runtime_error("dwonload not started");
        }
        // Set up after the start: a transfer that was refused leaves a JSON
        // reply, and a ready mark set meanwhile stays.
        request.setResponseFile(fileNameOf(path));
    } catch (const std::exception& e) {
        logger().error("Error download by path", failureText(e));
        throw;
    }
}

// Returns false when `value` is neither "KVL" nor "WAV".
bool sendCurrent(Request& request, const Device& device, const Json& value, WorkerThreads& workers) {
    // Compared as JSON values, so a number or null fails here too, before the instrument is asked.
    if (value != "KVL" && value != "WAV") {
        request.addError("in mode current value must be \"KVL\" or \"WAV\"");
        return false;
    }
    const bool wav = value == "WAV";
    const auto connection = device.connection();
    const auto record = connection->read_current_file_data(wav);
    // Thrown while the request is not yet a file reply; the name from this record is needed for
    // the next step.
    if (!record) throw std::runtime_error("the device names no file being recorded");
    request.setResponseFile(record->name);
    const auto reply = request.shared_from_this();
    Downloader& engine = fileEngine();
    // Runs on a worker thread after this function may have returned, so connection and reply are
    // captured as copies. The engine is captured by reference and has to outlive the thread.
    startFileProducer(workers, reply, [&engine, connection, reply, wav](Request&) {
        engine.streamCurrent(*connection, std::make_shared<ReplyBlocks>(reply), wav, reply->fileStopToken());
    });
    return true;
}

// The local store's copy, streamed in pieces as the client takes them.
void sendStored(Request& request, const std::string& serial, const std::string& path, WorkerThreads& workers) {
    // Opened before the request becomes a file reply, so a failure to open leaves by exception
    // first. The shared pointer lets the worker keep the stream until it has finished.
    const std::shared_ptr<std::istream> copy = fileStore().openDownloadedFile(serial, path);
    request.setResponseFile(fileNameOf(path));
    startFileProducer(workers, request.shared_from_this(), [copy](Request& reply) {
        // One token serves both sides: it ends the reading of the copy as well as an append that
        // waits for the client.
        const std::stop_token stop = reply.fileStopToken();
        readStored(*copy, [&reply, &stop](std::string piece) { reply.appendFileBytes(std::move(piece), stop); },
                   stop);
    });
}

}  // namespace

downloadFileAction::downloadFileAction(WorkerThreads& workers)
    : Action("requestActions.downloadFile.downloadFileAction"), workers_(workers) {
    name = "downloadFile";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void downloadFileAction::execute(Request& request, const ActionArgs&) {
    logger().warning("handling download file");
    try {
        serve(request);
    } catch (const std::exception& e) {
        logger().error("download file error", failureText(e));
        throw;
    }
}

void downloadFileAction::serve(Request& request) {
    const Json device = checkedParameter(request, "device", ParameterKind::serial);
    const Json mode = commandParameter(request, "mode");
    const Json value = commandParameter(request, "value");
    const bool forceDownload = truthy(commandParameter(request, "forceDownload"));
    if (!truthy(device)) {
        request.addError("The \"device\" parameter is missing");
        return;
    }
    const std::string serial = deviceText(device);

    // This runs before the instruments are looked up, which is why a stored copy can be served for
    // one that is not connected. "offset" is not read on this way.
    if (!forceDownload && mode == "byPath" && value.is_string()) {
        const auto& path = value.get_ref<const std::string&>();
        if (storeHolds(serial, path)) {
            sendStored(request, serial, path, workers_);
            return;
        }
    }

    // The first matching instrument serves the request, as both modes return from inside the loop.
    for (const auto& instrument : namedInstruments(device)) {
        if (mode == "byPath") {
            // An empty text is refused along with other types; the exception is logged in execute
            // and passed on.
            if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
                throw std::invalid_argument("no file path in \"value\"");
            }
            sendByPath(request, *instrument, value.get<std::string>(), offsetParameter(request));
            return;
        }
        if (mode == "current") {
            sendCurrent(request, *instrument, value, workers_);
            return;
        }
        break;
    }
    request.addError("Device not found");
}

}  // namespace quorral
