/*
 * Answers a request for several files with one zip archive that is streamed while it is being
 * built. serve checks the parameters and the files' availability while an error can still be
 * reported in the reply, then hands the work to a worker thread. There prepareZip adds one member
 * per path, from the local store or from the instrument. Once the archive has begun, a failure can
 * only be shown by aborting it, so prepareZip ends in either finish or abort.
 */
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

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <stop_token>

namespace quorral {

namespace {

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

// A transfer that failed once its member had begun: the archive cannot be
// finished whole.
class ArchiveDamaged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The local store's copy of `path` as the archive's next member, read in
// pieces as the client takes them.
void addStoredMember(StreamedArchive& archive, const std::string& serial, const std::string& path,
                     const std::stop_token& stop) {
    const auto copy = fileStore().openDownloadedFile(serial, path);
    // The size is given before any content, so the pieces that follow have to add up to it.
    archive.beginMember(path, storedSize(*copy));
    readStored(*copy, [&archive](std::string piece) { archive.addToMember(piece); }, stop);
    // A stop may have cut the reading short, so the member must not be ended as if it were whole.
    if (stop.stop_requested()) throw DownloadStopped("the archive's client has gone");
    archive.endMember();
}

// The instrument's file at `path` as the archive's next member, each block
// added as it is read. False when the file is not in the instrument's tree
// (its folder included). A transfer that fails before the member began
// leaves the file out with `omit` (true is returned); any other failure
// ends the archive.
bool addInstrumentMember(StreamedArchive& archive, const Device& instrument, const std::string& path, bool omit,
                         const std::stop_token& stop) {
    Downloader& engine = fileEngine();
    DeviceFilePtr file;
    try {
        file = engine._downloadPrepare(path, instrument.serial()).second;
    } catch (const FolderLookupError&) {
        return false;
    }
    // False means "not found" and leaves the decision to prepareZip, which skips the file or
    // aborts depending on omit.
    if (!file) return false;
    // A negative size counts as 0; converted directly, -1 would become 18446744073709551615.
    const auto size = static_cast<std::uint64_t>(std::max<long long>(file->size, 0));
    Downloader::Request download;
    download.path = path;
    download.deviceSerial = instrument.serial();
    download.container = std::make_shared<NoBlocks>();
    // The member begins with the file's first block.
    download.stepCallback = [&archive, &path, size](const Bytes& block) {
        // An empty block must not open the member, since a transfer that fails later could then no
        // longer be left out.
        if (block.empty()) return;
        if (!archive.memberOpen()) archive.beginMember(path, size);
        archive.addToMember(block);
    };
    download.prio = Priority::HIGH;
    download.stop = stop;
    try {
        engine.downloadByPath(download, *instrument.connection());
    } catch (const DownloadStopped&) {
        // Passed on before the general handler below, which would take a stop for a failed
        // transfer and, with omit, go on to the next file.
        throw;
    } catch (const FileNotFoundOnDevice&) {
        return false;
    } catch (const std::exception& e) {
        logger().error("download multiple error", path, failureText(e));
        // Part of an open member has already gone into the archive and cannot be taken back, so
        // omit helps only before the first block.
        if (archive.memberOpen() || !omit) throw ArchiveDamaged(e.what());
        return true;
    }
    // A file without content delivers no block that would open the member, so it is opened here
    // and ended empty.
    if (!archive.memberOpen()) archive.beginMember(path, size);
    archive.endMember();
    return true;
}

}  // namespace

downloadMultiple::downloadMultiple(WorkerThreads& workers)
    : Action("requestActions.DownloadMultipleFiles.downloadMultiple"), workers_(workers) {
    name = "downloadFileList";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

// Failures are logged here and passed on. This covers only the checks and the start of the worker;
// prepareZip handles its own.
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
    // Done before the response file is named, so that a missing file gives a plain error instead
    // of a broken archive.
    if (const auto missing = checkOmit(device, paths, omit, forceDownload)) {
        request.addError("File not found: " + *missing);
        return;
    }
    // The worker outlives this call, so it holds the request through a shared pointer and has its
    // own copies of the parameters.
    const auto reply = request.shared_from_this();
    request.setResponseFile(deviceText(device) + ".zip");
    const bool started = workers_.start("zip " + deviceText(device), [device, paths, reply, omit,
                                                                      forceDownload](std::stop_token stop) {
        // The owner's stop abandons the reply, which ends the archive.
        const std::stop_callback abandon(stop, [&reply] { reply->abandonFile(); });
        // Called without capturing this, so the worker does not depend on the action object.
        prepareZip(device, paths, reply, omit, forceDownload);
    });
    // No worker will complete the reply in this case, so it is marked ready here.
    if (!started) reply->setReady();
}

// Returns the first path that cannot be delivered, or nothing when all can be or when omit allows
// gaps. A file that is gone from the instrument but held in the store passes, unless forceDownload
// is set, which rules the store out.
std::optional<std::string> downloadMultiple::checkOmit(const Json& device, const std::vector<std::string>& files,
                                                       bool omit, bool forceDownload) {
    if (omit) return std::nullopt;
    std::optional<std::string> serial;
    for (const auto& instrument : namedInstruments(device)) {
        readFolderTree(*instrument);
        // The last instrument named wins, the same one that prepareZip takes with back(). With
        // none connected the serial stays empty and only the store can supply files.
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
    StreamedArchive archive(request);
    try {
        const auto instruments = namedInstruments(device);
        const std::shared_ptr<Device> instrument = instruments.empty() ? nullptr : instruments.back();
        // The tree is read again on the worker, as the instrument's files may have changed since
        // checkOmit.
        if (instrument) readFolderTree(*instrument);
        const std::string serial = deviceText(device);
        const std::stop_token stop = request->fileStopToken();
        for (const auto& path : files) {
            // Asked before each file, so that no new transfer starts for a client that has gone.
            if (stop.stop_requested()) throw DownloadStopped("the archive's client has gone");
            logger().info("trying download " + path);
            // The stored copy is preferred because it needs no transfer from the instrument;
            // forceDownload skips it.
            if (!forceDownload && storeHolds(serial, path)) {
                addStoredMember(archive, serial, path, stop);
            } else if (!instrument || !addInstrumentMember(archive, *instrument, path, omit, stop)) {
                // Gone since the check: left out, or with "omit" false the
                // reply ends as when a transfer fails.
                if (!omit) {
                    logger().error("download multiple error", path, "not found");
                    archive.abort();
                    return;
                }
            }
        }
        archive.finish();
    } catch (const DownloadStopped&) {
        // A stop is an expected end and is not logged as an error.
        archive.abort();
    } catch (const ArchiveDamaged&) {
        // Already logged with its path in addInstrumentMember, so it is not logged a second time.
        archive.abort();
    } catch (const std::exception& e) {
        logger().error("download multiple error", failureText(e));
        archive.abort();
    } catch (...) {
        // Catches what does not derive from std::exception, so that the archive is aborted in this
        // case too.
        logger().error("download multiple error", "unknown failure");
        archive.abort();
    }
}

}  // namespace quorral
