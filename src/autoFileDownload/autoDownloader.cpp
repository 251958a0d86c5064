/*
 * Copies files from connected instruments into a local store and keeps a database row for each
 * copy's state. create() builds the engine and, while the store cannot be opened, lets a retry
 * thread register the waiting instruments later through addDevice. Each download runs through
 * downloadFile: claim the file, let beforeDownload set up the row and the resume offset, append
 * blocks to a partial copy, and have onFileDownloaded check the size and move the copy into place.
 * Mirroring threads and client workers share that path, and the claim book keeps two of them off
 * the same file. mapsMutex_ guards the instrument records and listings; stop() must end the
 * threads before the members they use are destroyed.
 */
#include "autoFileDownload/autoDownloader.h"

#include "Device/Disconnected.h"
#include "common/atomicFile.h"
#include "autoFileDownload/downloadRows.h"
#include "autoFileDownload/settingsBlock.h"
#include "autoFileDownload/storePath.h"
#include "logger.h"
#include "common/requestException.h"
#include "common/threadName.h"
#include "common/truthy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <thread>

namespace quorral {

namespace fs = std::filesystem;

namespace {

const LogType afdLog{"afd"};

// A container that keeps only the count: the blocks are in the local copy.
class CountingContainer : public DownloadContainer {
public:
    void append(Bytes block) override { count_ += static_cast<long long>(block.size()); }
    // Nothing is kept to join, so the finish callback in downloadFile ignores its Bytes argument
    // and uses its own counter.
    Bytes joined() const override { return {}; }

private:
    long long count_ = 0;
};

// Uses the overload that reports through error_code, so a missing or unreadable file counts as 0
// bytes instead of throwing; a download without a partial copy therefore starts at offset 0.
long long fileSizeOr0(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<long long>(size);
}

// Whether the tree (or a folder below it) lists this very file: the same
// first cluster and name.
bool treeLists(const FolderTree& tree, const DeviceFile& file) {
    // Both must match: the name alone could belong to a different file in another folder, or to a
    // new file that reuses it.
    for (const auto& listed : tree.files) {
        if (listed->_address == file._address && listed->name == file.name) return true;
    }
    // Subfolders are searched depth first after this folder's own files; an entry with a null
    // folder pointer is skipped.
    return std::any_of(tree.folders.begin(), tree.folders.end(),
                       [&](const auto& folder) { return folder.second && treeLists(*folder.second, file); });
}

// Does not throw for a bad setting: a number such as 42 is logged and gives the fallback, while an
// empty text gives "." and not the fallback.
fs::path storeRoot(const Json& path, const fs::path& fallback) {
    try {
        // Throwing here sends a wrong type through the same catch as a failed conversion. The
        // replace handler keeps invalid UTF-8 in the value from making dump itself throw.
        if (!path.is_string()) throw std::invalid_argument("the store path is not a text: " +
                                                            path.dump(-1, ' ', false, Json::error_handler_t::replace));
        fs::path root = fs::path(path.get<std::string>());
        return root.empty() ? fs::path(".") : root;
    } catch (const std::exception& e) {
        logger().error(e.what());
        return fallback;
    }
}

}  // namespace

// The line breaks keep the parts apart: serial "12" with path "3/a" would otherwise give the same
// key as serial "123" with path "/a". The creation time tells apart two files that used the same
// path.
std::string downloadKey(const std::string& serial, const std::string& onDevicePath, const std::string& date_created) {
    return serial + '\n' + onDevicePath + '\n' + date_created;
}

// insert reports whether the key was new, so the test and the reservation are one step under the
// lock, and of two threads asking for the same key just one gets true.
bool ClaimBook::claim(const std::string& key) {
    std::lock_guard lock(mutex_);
    return keys_.insert(key).second;
}

void ClaimBook::release(const std::string& key) {
    std::lock_guard lock(mutex_);
    keys_.erase(key);
}

// The answer can be outdated as soon as the lock is released. Code that wants to reserve a file
// must go by the result of claim() instead of asking here first.
bool ClaimBook::claimed(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return keys_.count(key) > 0;
}

// Does not reserve anything itself: the key must already have been claimed in this book, as
// claimDownload does, because the destructor releases it unconditionally.
DownloadClaim::DownloadClaim(std::shared_ptr<ClaimBook> book, std::string key)
    : key(std::move(key)), book_(std::move(book)) {}

// Runs when the last shared pointer to the claim goes, also while an exception unwinds, so a
// failed download frees its file for another try.
DownloadClaim::~DownloadClaim() { book_->release(key); }

long long autoDownloader::unitFactor(const std::string& unit) { return storageUnitBytes(unit); }

// ---- The front -----------------------------------------------------------

std::shared_ptr<autoDownloader> autoDownloader::create(const Json& path, fs::path db_path,
                                                       std::shared_ptr<DownloadStepCalculator> dsc, Options options) {
    fs::path root = storeRoot(path, options.fallbackRoot);
    logger().info(afdLog, "afd path: " + root.string());
    // The defaults are filled in before construction because the constructor hands the gate to the
    // base class and the settings to the clearing part.
    if (!options.settings) options.settings = liveAfdSettings();
    if (!options.gate) options.gate = AfdConfigController::instance();
    // The constructor is private, so make_shared cannot reach it and a plain new is used.
    std::shared_ptr<autoDownloader> made(
        new autoDownloader(std::move(root), std::move(db_path), std::move(dsc), std::move(options)));
    if (!made->catalogue_.open(true)) {
        // The downloader stops and joins the retry thread before it goes,
        // and the thread holds no reference to it, so that the downloader
        // never goes on that thread.
        autoDownloader* const self = made.get();
        made->catalogue_.retryUntilOpen([self](const StoreCatalogue::WaitingList& waiting) {
            for (const auto& [serial, registration] : waiting) {
                // The waiting list does not keep a connection alive. lock() gives shared ownership
                // for the length of the addDevice call, or null when the instrument has gone.
                const auto connection = registration.connection.lock();
                if (!connection) continue;  // gone meanwhile
                try {
                    // Each instrument has its own try block, so one that fails to register does
                    // not keep the others in the list from being registered.
                    self->addDevice(serial, registration.name, connection);
                } catch (const std::exception& e) {
                    logger().error("Auto downloader initialization failed for device: " + serial +
                                   " with error: " + failureText(e));
                }
            }
        });
    }
    return made;
}

autoDownloader::autoDownloader(fs::path root, fs::path db_path, std::shared_ptr<DownloadStepCalculator> dsc,
                               Options options)
    : Downloader(std::move(dsc), options.gate), dwnlPath(root), db_path(db_path), options_(std::move(options)),
      catalogue_(std::move(root), std::move(db_path), options_.storeRetry),
      clearing_(catalogue_, StorageClearing::Host{
                                options_.settings,
                                [this](const File& row) {
                                    // Builds the key from the row's serial, path and creation
                                    // time, so a running download is recognised from its catalogue
                                    // row alone.
                                    return isDownloading(row.device_serial, row.onDevicePath, row.date_created);
                                },
                                [this](const std::string& serial, const File& row) {
                                    std::lock_guard lock(mapsMutex_);
                                    const auto it = devFiles.find(serial);
                                    // An instrument without a listing gives the same answer as a
                                    // file that was found. False means that a listing exists and
                                    // holds no file with this path, size and creation time.
                                    if (it == devFiles.end()) return true;
                                    return std::any_of(it->second->begin(), it->second->end(),
                                                       [&](const DeviceFilePtr& f) {
                                                           return f->equalsCatalogRow(row.onDevicePath,
                                                                                      row.onDeviceSize,
                                                                                      row.date_created);
                                                       });
                                },
                                [this](const std::string& serial) {
                                    // device() returns a copy and drops mapsMutex_, so the lock is
                                    // not held while the parser works.
                                    const auto record = device(serial);
                                    if (!record) throw std::out_of_range("no record of device " + serial);
                                    return record->FolderParser->FolderFlat();
                                },
                                [this](const File& row) { trigger(row); }}) {}

autoDownloader::~autoDownloader() { stop(); }

// Sources of new threads end before the threads they start: the retry thread can call addDevice,
// which starts mirroring, and mirroring can start client workers through resumeRequested. Stopping
// the workers first would let new ones be requested afterwards.
void autoDownloader::stop() {
    // The retry thread may register instruments, which starts threads.
    catalogue_.stopRetrying();
    threads_.stop();
    workers_.stop();
    stopDownloads();
}

bool autoDownloader::storeOpen() const { return catalogue_.isOpen(); }

void autoDownloader::requireStore() const { catalogue_.require(); }

Json autoDownloader::settings() const { return options_.settings(); }

void autoDownloader::trigger(const File& file) const {
    // The pointer is loaded once, so the test and the call use the same value even if
    // setEventManager runs in between. Without a manager the event is dropped.
    if (auto* em = em_.load()) {
        Json args = Json::object();
        args["downloadProcess"] = nullptr;
        args["file"] = file.toJson();
        em->trigger(EventName::AFD_DOWNLOAD_PROGRESS, args);
    }
}

// Whatever work throws is caught and written to standard error, so it does not escape into the
// worker thread. `what` is kept as a bare pointer and must outlive the thread, as a string literal
// does.
void autoDownloader::runForClient(const char* what, std::function<void(std::stop_token)> work) {
    workers_.start("afd-user", [what, work = std::move(work)](std::stop_token stop) {
        try {
            work(stop);
        } catch (const std::exception& e) {
            std::cerr << what << " ended: " << failureText(e) << std::endl;
        } catch (...) {
            std::cerr << what << " ended" << std::endl;
        }
    });
}

void autoDownloader::downloadInBackground(const std::string& deviceSerial, DeviceFilePtr file,
                                          std::shared_ptr<DownloadClaim> claim) {
    // The lambda is mutable because it moves the claim out into downloadFile; the reservation then
    // ends with that call and not with the thread's stored callable. Serial and file are captured
    // by value since the caller returns at once.
    workers_.start("afd-user", [this, deviceSerial, file = std::move(file),
                                claim = std::move(claim)](std::stop_token stop) mutable {
        try {
            downloadFile(deviceSerial, file, Priority::MEDIUM, std::move(claim), false, stop);
        } catch (const std::exception& e) {
            logger().error("download to server of " + file->text() + " failed: " + failureText(e));
        }
    });
}

// ---- Registration ---------------------------------------------------------

bool autoDownloader::addDevice(const std::string& deviceSerial, const std::string& deviceName,
                               std::shared_ptr<connectionHelper> deviceInterface) {
    logger().info(afdLog, "Initializing auto downloader for device: " + deviceSerial + " : " + deviceName);
    // False means that the instrument has been put on the waiting list; the retry callback set up
    // in create() calls this method again once the store opens.
    if (!catalogue_.admit(deviceSerial, deviceName, deviceInterface)) {
        logger().info(afdLog, "Auto downloader paused for device: " + deviceSerial +
                                  " until the local store can be opened");
        return false;
    }
    // This stands outside the try block: an exception here reaches the caller, whereas a failure
    // further down is logged and returned as false.
    catalogue_.registerInstrument(deviceSerial);
    try {
        // Built before mapsMutex_ is taken, which keeps the lock to the one map assignment below.
        auto parser = std::make_shared<FolderParser>(workingFolderAddress(*deviceInterface), *deviceInterface);
        {
            std::lock_guard lock(mapsMutex_);
            // Registering the same serial again replaces the record. Downloads still running hold
            // a copy from device(), whose shared pointers keep the earlier connection alive.
            devices[deviceSerial] = afdDevice{deviceInterface, parser, deviceName};
        }
        logger().info(afdLog, "Auto downloader initialized for device: " + deviceSerial);
        // An earlier thread of the same instrument (unplugged and plugged
        // in again) stops before this one begins.
        threads_.startMirroring(deviceSerial, [this, deviceSerial, parser](std::stop_token stop) {
            // The pass gets this object as its host through a plain `this`, without ownership, so
            // the thread must be joined by stop() before the downloader goes.
            MirroringPass(deviceSerial, parser, catalogue_, *this, options_.gate, options_.passPause).run(stop);
        });
        startPeriodicOldFileCheck(deviceSerial);
        return true;
    } catch (const std::exception& e) {
        logger().error("Auto downloader initialization failed for device: " + deviceSerial +
                       " with error: " + failureText(e));
        return false;
    }
}

void autoDownloader::deviceDisconnected(const std::string& deviceSerial) { catalogue_.markDisconnected(deviceSerial); }

void autoDownloader::removeDevice(const std::string& deviceSerial,
                                  const std::shared_ptr<connectionHelper>& deviceInterface) {
    std::lock_guard lock(mapsMutex_);
    const auto it = devices.find(deviceSerial);
    // Compares the connection and not just the serial: when an instrument is plugged in again
    // before its earlier removal arrives, the record already holds the new connection and the new
    // mirroring thread is left running.
    if (it == devices.end() || it->second.connectionHelper != deviceInterface) return;
    // mapsMutex_ is still held so that no new registration slips in after the comparison. A
    // mirroring thread takes the same mutex in storeListing, so this call must not wait for that
    // thread to finish.
    threads_.stopMirroring(deviceSerial);
}

std::optional<autoDownloader::afdDevice> autoDownloader::device(const std::string& deviceSerial) const {
    std::lock_guard lock(mapsMutex_);
    const auto it = devices.find(deviceSerial);
    if (it == devices.end()) return std::nullopt;
    // The copy shares ownership of the connection and parser, so callers can go on using them
    // without the lock.
    return it->second;
}

std::vector<DeviceFilePtr> autoDownloader::deviceFiles(const std::string& deviceSerial) const {
    std::lock_guard lock(mapsMutex_);
    const auto it = devFiles.find(deviceSerial);
    // An empty result has two meanings: the instrument has not been listed yet, or its listing
    // holds no files.
    return it == devFiles.end() ? std::vector<DeviceFilePtr>{} : *it->second;
}

// ---- What the mirroring pass asks -----------------------------------------

void autoDownloader::storeListing(const std::string& serial, std::vector<DeviceFilePtr> files) {
    // The vector is built before the lock is taken and is const from then on; a change replaces
    // the whole vector and does not edit it.
    auto listing = std::make_shared<const std::vector<DeviceFilePtr>>(std::move(files));
    std::lock_guard lock(mapsMutex_);
    devFiles[serial] = std::move(listing);
}

void autoDownloader::resumeRequested(const std::string& deviceSerial) {
    // The listing is fetched again for each path, so a file deleted during the loop is reported as
    // not found and the loop goes on to the next path.
    for (const auto& path : catalogue_.requestedPaths(deviceSerial)) {
        try {
            const auto listing = deviceFiles(deviceSerial);
            const auto found = std::find_if(listing.begin(), listing.end(),
                                            [&](const DeviceFilePtr& f) { return instrumentPath(*f) == path; });
            if (found == listing.end()) {
                logger().error("User requested file not found on device: " + deviceSerial + ", path: " + path);
                continue;
            }
            DeviceFilePtr file = *found;
            // No claim is passed, so downloadFile makes one on the worker. If the file is already
            // being downloaded, DownloadInProgress is thrown there and runForClient reports it.
            runForClient("User requested download", [this, deviceSerial, file](std::stop_token stop) {
                downloadFile(deviceSerial, file, Priority::MEDIUM, nullptr, false, stop);
            });
        } catch (const std::exception& e) {
            logger().error("Error finding user requested file on device: " + deviceSerial + ", path: " + path +
                           " with error: " + failureText(e));
        }
    }
}

void autoDownloader::downloadForPass(const std::string& serial, const DeviceFilePtr& file, bool advancesWindow,
                                     std::stop_token stop) {
    // LOW also tells downloadFile not to remember the file as requested by a user.
    downloadFile(serial, file, Priority::LOW, nullptr, advancesWindow, stop);
}

void autoDownloader::disconnected(const std::string& serial) { deviceDisconnected(serial); }

// ---- One download ---------------------------------------------------------

std::shared_ptr<DownloadClaim> autoDownloader::claimDownload(const std::string& deviceSerial, const DeviceFile& file) {
    std::string key = downloadKey(deviceSerial, instrumentPath(file), createdText(file));
    if (!claims_->claim(key)) return nullptr;
    return std::make_shared<DownloadClaim>(claims_, std::move(key));
}

bool autoDownloader::isDownloading(const std::string& deviceSerial, const std::string& onDevicePath,
                                   const std::string& date_created) const {
    return claims_->claimed(downloadKey(deviceSerial, onDevicePath, date_created));
}

void autoDownloader::downloadFile(const std::string& deviceSerial, const DeviceFilePtr& i, Priority prio,
                                  std::shared_ptr<DownloadClaim> claim, bool advancesWindow, std::stop_token stop) {
    // The claim parameter lives until this function ends, so the reservation covers the row, the
    // transfer and the final move.
    if (!claim) claim = claimDownload(deviceSerial, *i);
    if (!claim) throw DownloadInProgress("File is beeing downloaded");
    const fs::path folder = localFolder(dwnlPath, deviceSerial, i->path());
    logger().info(afdLog, "Afd downloading file " + deviceSerial + " " + i->text() + " " + folder.string());
    fs::create_directories(folder);
    const long long offset = beforeDownload(*i, deviceSerial);
    const std::string path = instrumentPath(*i);
    // Reached only once beforeDownload has accepted the file, so one refused for its size is not
    // remembered as requested.
    if (prio != Priority::LOW) catalogue_.rememberRequested(deviceSerial, path);
    const auto record = device(deviceSerial);
    if (!record) throw std::out_of_range("no record of device " + deviceSerial);
    // The listed file itself is read, up to the size it was listed with: a
    // lookup by path could not tell a name holding "/" from a folder, and a
    // tree read again since could give the file another size than the one
    // the copy is checked against.
    const auto tree = FolderParser::lastParseResult(deviceSerial);
    if (!tree) throw FolderLookupError("No folder tree of device " + deviceSerial + "; parse its folders first");
    if (!treeLists(*tree, *i)) throw FileNotFoundOnDevice("File " + path + " not found on device " + deviceSerial);
    // Shared by both callbacks and counts this run's bytes only: resuming a 1000-byte file at 600
    // ends with 400. onFileDownloaded therefore just logs it and checks the size on disk.
    auto counted = std::make_shared<long long>(0);
    const BlockCallback step = [this, i, deviceSerial, counted](const Bytes& block) {
        *counted += static_cast<long long>(block.size());
        onPartialFileDownloaded(block, *i, deviceSerial);
    };
    const BlockCallback finished = [this, i, deviceSerial, counted, advancesWindow](const Bytes&) {
        onFileDownloaded(*counted, *i, deviceSerial, advancesWindow);
    };
    _download(*i, *record->connectionHelper, offset, finished, std::make_shared<CountingContainer>(), step, prio, stop);
}

// Prepares the row and the partial copy and returns the offset to read from. For a file listed
// with 1000 bytes, a partial copy of 600 gives 600; one of 1200 is deleted and gives 0; with no
// partial copy, an earlier copy of 800 is duplicated and gives 800.
long long autoDownloader::beforeDownload(const DeviceFile& file, const std::string& deviceSerial) {
    const auto record = device(deviceSerial);
    if (!record) throw std::out_of_range("no record of device " + deviceSerial);
    NewDownloadRow fresh;
    fresh.deviceType = record->deviceName;
    fresh.onDeviceSize = file.size;
    fresh.afdPath = localCopyPath(dwnlPath, deviceSerial, file).string();
    fresh.fileAddressOnDevice = file._address;

    const Json storage = settingsMember(settingsMember(settings(), "storageClearing"), "storage");
    try {
        checkSizeLimit(file, deviceSerial, storageLimitBytes(storage));
    } catch (const FileTooLarge&) {
        // The refusal is recorded: the row keeps the file out of later
        // passes until the limit lets it in.
        startDownloadRow(db_path, rowKey(file, deviceSerial), FileStatus::Failed, fresh);
        // Rethrown so that downloadFile ends before the instrument is asked for data.
        throw;
    }

    const std::string reply = record->connectionHelper->connectionInterface->read_singleStr(
        "#D,R,0," + std::to_string(file._address) + ",0,0;");
    // Drops the last character and compares the field after the last comma with "0": "512,0;"
    // becomes "512,0" and counts as current, while "512,7;" does not. An empty reply is kept
    // empty, as size() - 1 would wrap around, and gives Downloading.
    const std::string body = reply.empty() ? reply : reply.substr(0, reply.size() - 1);
    const auto comma = body.rfind(',');
    const bool current = (comma == std::string::npos ? body : body.substr(comma + 1)) == "0";
    const char* status = current ? FileStatus::Current : FileStatus::Downloading;
    // The copy's path from here on is the one returned for the row, which need not be the one
    // proposed in fresh.afdPath.
    const fs::path copy = startDownloadRow(db_path, rowKey(file, deviceSerial), status, fresh);
    // The download goes on in "<copy>.part"; a copy already there is its start.
    const fs::path part = partialCopyPath(copy.string());
    // Duplicated and not renamed, so the earlier copy stays whole if this download fails. A
    // partial copy that already exists takes precedence.
    if (!fs::exists(part) && fs::exists(copy)) fs::copy_file(copy, part);
    long long offset = fileSizeOr0(part);
    if (offset > file.size) {
        // The instrument's file is shorter than what is held: start again.
        fs::remove(part);
        offset = 0;
    }
    return offset;
}

void autoDownloader::onPartialFileDownloaded(const Bytes& fileBytes, const DeviceFile& file,
                                             const std::string& deviceSerial) {
    // The row is read again for each block, to learn where the copy lies and to report its present
    // state; an empty block still sends the event.
    const File row = readDownloadRow(db_path, rowKey(file, deviceSerial));
    trigger(row);
    if (fileBytes.empty()) return;
    const fs::path part = partialCopyPath(row.afdPath);
    // Append mode puts the block at the end of the partial copy, which is the offset
    // beforeDownload returned, so blocks must arrive in order and without gaps.
    std::FILE* out = std::fopen(part.c_str(), "ab");
    if (!out) {
        if (errno == ENOSPC) throw requestException("No disk space left.");
        throw std::system_error(errno, std::generic_category(), "open " + part.string());
    }
    const std::size_t written = std::fwrite(fileBytes.data(), 1, fileBytes.size(), out);
    // errno is saved before fclose can overwrite it.
    const int writeError = written == fileBytes.size() ? 0 : errno;
    // fclose writes out what is still buffered, so a full disk may show up only here. If both
    // calls fail, the write error is the one reported.
    const int closeError = std::fclose(out) == 0 ? 0 : errno;
    const int error = writeError ? writeError : closeError;
    if (error == ENOSPC) throw requestException("No disk space left.");
    if (error) throw std::system_error(error, std::generic_category(), "write " + part.string());
}

void autoDownloader::onFileDownloaded(long long byteCount, const DeviceFile& file, const std::string& deviceSerial,
                                     bool mirrored) {
    const std::string path = instrumentPath(file);
    logger().info(afdLog, dwnlPath.string() + " " + path + " " + deviceSerial + " " + std::to_string(byteCount));
    // The copy counts as complete only with every byte of the listed size;
    // it replaces the earlier copy, flushed, before its row says so.
    const File row = finishDownloadRow(db_path, rowKey(file, deviceSerial), mirrored, [&](const File& found) {
        const fs::path copy = found.afdPath;
        const fs::path part = partialCopyPath(copy.string());
        // A download that delivered no bytes has no partial copy yet. The empty file made here
        // lets a 0-byte file pass the check below, while a longer one fails it; append mode leaves
        // existing content alone.
        if (!fs::exists(part)) std::ofstream(part, std::ios::binary | std::ios::app).close();
        const long long held = fileSizeOr0(part);
        // The sizes must be equal, so a copy that is too long is refused as well. Throwing before
        // the move leaves the earlier copy untouched.
        if (held != file.size) {
            throw DownloadFailed("incomplete copy of " + path + ": " + std::to_string(held) + " of " +
                                 std::to_string(file.size) + " bytes");
        }
        moveIntoPlaceDurably(part, copy);
    });
    trigger(row);
    // Only a complete copy of a file no longer being recorded, and only one
    // its path names: a name holding "/" or "\" would name another file.
    if (truthy(settingOr(settings(), "deleteAfterDownload", false)) && row.status == FileStatus::Downloaded) {
        if (file.name.find_first_of("/\\") != std::string::npos) {
            logger().warning("Not deleting " + path + " from device " + deviceSerial +
                             ": its name holds a path separator");
        } else if (const auto record = device(deviceSerial)) {
            // By now the complete copy is in place. If the instrument has no record, the deletion
            // is skipped without an error.
            record->connectionHelper->deleteFile(path);
        }
    }
    logger().info(afdLog, "File downloaded: " + file.name + " from device: " + deviceSerial);
}

// ---- Clearing -------------------------------------------------------------

void autoDownloader::startPeriodicOldFileCheck(const std::string& deviceSerial) {
    // One per instrument, however often it is handed in.
    threads_.startOldFileCheck(deviceSerial, [this, deviceSerial](std::stop_token stop) {
        clearing_.periodicOldFileCheck(deviceSerial, options_.oldFileCheckPeriod, stop);
    });
}

void autoDownloader::deleteFile(File file, const std::string& deviceSerial) {
    clearing_.deleteFile(std::move(file), deviceSerial);
}

void autoDownloader::fileDeletedFromDevice(const std::string& devSerial, const std::string& filePath) {
    if (!storeOpen()) return;  // nothing is stored or listed
    {
        std::lock_guard lock(mapsMutex_);
        const auto it = devFiles.find(devSerial);
        // An instrument not listed yet has nothing to shorten.
        if (it != devFiles.end()) {
            // The shared vector is const, so a copy is shortened and then put in its place. Only
            // the first file that matches the path is removed.
            auto files = *it->second;
            const auto found = std::find_if(files.begin(), files.end(),
                                            [&](const DeviceFilePtr& f) { return *f == std::string_view(filePath); });
            if (found != files.end()) {
                files.erase(found);
                it->second = std::make_shared<const std::vector<DeviceFilePtr>>(std::move(files));
            }
        }
    }
    // Called after mapsMutex_ is released, since clearing_ has callbacks that lock this
    // non-recursive mutex. It runs even when no listing held the file.
    clearing_.forgetDeletedMarker(devSerial, filePath);
}

long long autoDownloader::getCurrentSize() { return clearing_.currentSize(); }

std::optional<long long> autoDownloader::sizeLimit() const { return clearing_.sizeLimit(); }

void autoDownloader::checkSizeLimit(const DeviceFile& file, const std::string& deviceSerial, long long limitBytes) {
    clearing_.checkSizeLimit(file, deviceSerial, limitBytes);
}

// ---- Lookups --------------------------------------------------------------

bool autoDownloader::isFileDownloaded(const std::string& deviceSerial, const std::string& path) {
    if (!storeOpen()) return false;  // files come from the instrument meanwhile
    const bool found = catalogue_.holds(deviceSerial, path);
    logger().info(afdLog, "Checking if file is downloaded: " + dwnlPath.string() + ", " + deviceSerial + ", " + path +
                              ", " + (found ? "True" : "False"));
    return found;
}

// Reads the whole copy into memory; openDownloadedFile suits large files better. An empty copy
// gives empty Bytes, and a missing one throws as described there.
Bytes autoDownloader::getDownloadedFile(const std::string& serial, const std::string& path) {
    const auto in = openDownloadedFile(serial, path);
    std::ostringstream bytes;
    bytes << in->rdbuf();
    return bytes.str();
}

std::unique_ptr<std::istream> autoDownloader::openDownloadedFile(const std::string& serial, const std::string& path) {
    if (!isFileDownloaded(serial, path)) throw std::runtime_error("gettingNonExistingFile");
    // The newest copy when the instrument reused the name.
    const std::optional<File> row = catalogue_.newestCopy(serial, path);
    // A second check, because the row can disappear between the two catalogue lookups; callers see
    // the same error in both cases.
    if (!row) throw std::runtime_error("gettingNonExistingFile");
    auto in = std::make_unique<std::ifstream>(row->afdPath, std::ios::binary);
    // The row can exist while its file cannot be opened, so this case has its own message with the
    // local path. On success the caller owns the stream.
    if (!*in) throw std::runtime_error("cannot read " + row->afdPath);
    return in;
}

}  // namespace quorral
