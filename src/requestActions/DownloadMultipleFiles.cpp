#include "requestActions/DownloadMultipleFiles.h"

#include "Device/Device.h"
#include "Device/Disconnected.h"
#include "FolderParser.h"
#include "dispatch/Request.h"
#include "autoFileDownload/storedFiles.h"
#include "logger.h"
#include "requestActions/checkedParameter.h"
#include "requestActions/fileActions.h"
#include "requestActions/instrumentActions.h"
#include "requestActions/streamedArchive.h"
#include "common/requestException.h"
#include "common/workerThreads.h"
#include "common/threadName.h"
#include "common/truthy.h"

#include <exception>
#include <chrono>
#include <semaphore>
#include <stop_token>

namespace quorral {

namespace {

using Slots = std::counting_semaphore<downloadMultiple::parallelDownloads>;

// One of the archive's downloads from the instrument; its place is given
// back when the download's callbacks go, however the download ended.
struct DownloadSlot {
    explicit DownloadSlot(std::shared_ptr<Slots> slots) : slots(std::move(slots)) {}
    ~DownloadSlot() {
        if (held) slots->release();
    }
    DownloadSlot(const DownloadSlot&) = delete;
    DownloadSlot& operator=(const DownloadSlot&) = delete;
    // Waits for a free place; false when `stop` fires first.
    bool take(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            if (slots->try_acquire_for(std::chrono::milliseconds(200))) return held = true;
        }
        return false;
    }
    std::shared_ptr<Slots> slots;
    bool held = false;
};

std::vector<std::string> pathList(const Json& files) {
    const auto refuse = [] { return requestException("The \"files\" parameter must be a list of paths"); };
    if (!files.is_array()) throw refuse();
    std::vector<std::string> paths;
    for (const auto& file : files) {
        if (!file.is_string()) throw refuse();
        paths.push_back(file.get<std::string>());
    }
    return paths;
}

// Starts the download of `path` into the archive; false when the file is
// not in the instrument's tree (its folder included).
bool startDownload(const std::shared_ptr<StreamedArchive>& archive, const Device& instrument, const std::string& path,
                   bool omit, const std::shared_ptr<Slots>& slots, const std::stop_token& stop) {
    const auto slot = std::make_shared<DownloadSlot>(slots);
    if (!slot->take(stop)) throw DownloadStopped("the archive's client has gone");
    Downloader::Request download;
    download.path = path;
    download.deviceSerial = instrument.serial();
    download.finishedCallback = [archive, path, slot](const Bytes& bytes) { archive->complete(path, bytes); };
    download.failedCallback = [archive, path, omit, slot](const std::exception_ptr& error) {
        logger().error("download multiple error", path, failureText(error));
        if (omit) {
            archive->skip();
        } else {
            archive->abort();
        }
    };
    download.prio = Priority::HIGH;
    download.stop = stop;
    try {
        return fileEngine().startDownloadByPath(std::move(download), instrument.connection());
    } catch (const FolderLookupError&) {
        return false;
    }
}

}  // namespace

downloadMultiple::downloadMultiple(WorkerThreads& workers)
    : Action("requestActions.DownloadMultipleFiles.downloadMultiple"), workers_(workers) {
    name = "downloadFileList";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void downloadMultiple::execute(Request& request, const ActionArgs&) {
    logger().warning("handling download file");
    try {
        serve(request);
    } catch (const std::exception& e) {
        logger().error("download multiple error", failureText(e));
        throw;
    }
}

void downloadMultiple::serve(Request& request) {
    const Json device = checkedParameter(request, "device", ParameterKind::serial);
    const Json files = commandParameter(request, "files");
    const bool omit = truthy(commandParameter(request, "omit"));
    const bool forceDownload = truthy(commandParameter(request, "forceDownload"));
    if (!truthy(files)) {
        request.addError("Missing files to download");
        return;
    }
    const auto paths = pathList(files);
    if (const auto missing = checkOmit(device, paths, omit, forceDownload)) {
        request.addError("File not found: " + *missing);
        return;
    }
    const auto reply = request.shared_from_this();
    request.setResponseFile(deviceText(device) + ".zip");
    const bool started = workers_.start("zip " + deviceText(device), [device, paths, reply, omit,
                                                                      forceDownload](std::stop_token stop) {
        // The owner's stop abandons the reply, which ends the archive.
        const std::stop_callback abandon(stop, [&reply] { reply->abandonFile(); });
        prepareZip(device, paths, reply, omit, forceDownload);
    });
    if (!started) reply->setReady();
}

std::optional<std::string> downloadMultiple::checkOmit(const Json& device, const std::vector<std::string>& files,
                                                       bool omit, bool forceDownload) {
    if (omit) return std::nullopt;
    std::optional<std::string> serial;
    for (const auto& instrument : namedInstruments(device)) {
        readFolderTree(*instrument);
        serial = instrument->serial();
    }
    const std::string stored = deviceText(device);
    for (const auto& path : files) {
        if (serial && FolderParser::isFileAvailable(*serial, path)) continue;
        if (forceDownload || !storeHolds(stored, path)) return path;
    }
    return std::nullopt;
}

void downloadMultiple::prepareZip(const Json& device, const std::vector<std::string>& files,
                                  const std::shared_ptr<Request>& request, bool omit, bool forceDownload) {
    const auto archive = std::make_shared<StreamedArchive>(request);
    const auto slots = std::make_shared<Slots>(parallelDownloads);
    try {
        const auto instruments = namedInstruments(device);
        const std::shared_ptr<Device> instrument = instruments.empty() ? nullptr : instruments.back();
        if (instrument) readFolderTree(*instrument);
        const std::string serial = deviceText(device);
        // The pass's own completion: the archive cannot finish while files
        // are still being handed on.
        archive->expect();
        const std::stop_token stop = request->fileStopToken();
        for (const auto& path : files) {
            if (archive->ended() || stop.stop_requested()) return;
            logger().info("trying download " + path);
            archive->expect();
            if (!forceDownload && storeHolds(serial, path)) {
                archive->complete(path, fileStore().getDownloadedFile(serial, path));
            } else if (!instrument || !startDownload(archive, *instrument, path, omit, slots, stop)) {
                // Gone since the check: left out, or with "omit" false the
                // reply ends as when a transfer fails.
                if (!omit) {
                    logger().error("download multiple error", path, "not found");
                    archive->abort();
                    return;
                }
                archive->skip();
            }
        }
        archive->skip();
    } catch (const DownloadStopped&) {
        archive->abort();
    } catch (const std::exception& e) {
        logger().error("download multiple error", failureText(e));
        archive->abort();
    } catch (...) {
        logger().error("download multiple error", "unknown failure");
        archive->abort();
    }
}

}  // namespace quorral
