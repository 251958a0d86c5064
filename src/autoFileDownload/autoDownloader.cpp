#include "autoFileDownload/autoDownloader.h"

#include "Device/Disconnected.h"
#include "autoFileDownload/downloadRows.h"
#include "autoFileDownload/storePath.h"
#include "logger.h"
#include "movedAside.h"
#include "requestException.h"
#include "valueRules.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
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
    Bytes joined() const override { return {}; }

private:
    long long count_ = 0;
};

Json member(const Json& block, const char* key) {
    if (!block.is_object()) return Json::object();
    const auto it = block.find(key);
    return it == block.end() || it->is_null() ? Json::object() : *it;
}

Json valueOr(const Json& block, const char* key, Json fallback) {
    if (!block.is_object()) return fallback;
    const auto it = block.find(key);
    return it == block.end() || it->is_null() ? fallback : *it;
}

long long fileSizeOr0(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<long long>(size);
}

void syncFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    const int rc = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(saved, std::generic_category(), "fsync " + path.string());
}

void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Whether the tree (or a folder below it) lists this very file: the same
// first cluster and name.
bool treeLists(const FolderTree& tree, const DeviceFile& file) {
    for (const auto& listed : tree.files) {
        if (listed->_address == file._address && listed->name == file.name) return true;
    }
    return std::any_of(tree.folders.begin(), tree.folders.end(),
                       [&](const auto& folder) { return folder.second && treeLists(*folder.second, file); });
}

std::string createdText(const DeviceFile& file) { return formatDateTime(file.creationDate, dateCreatedForm); }

DownloadRowKey rowKey(const DeviceFile& file, const std::string& serial) {
    return {instrumentPath(file), serial, createdText(file)};
}

long long limitFrom(const Json& storage) {
    const Json value = valueOr(storage, "value", 10);
    const Json unit = valueOr(storage, "unit", "GB");
    const double number = value.is_number() ? value.get<double>() : 10.0;
    const std::string unitText = unit.is_string() ? unit.get<std::string>() : std::string("GB");
    return static_cast<long long>(number * static_cast<double>(autoDownloader::unitFactor(unitText)));
}

}  // namespace

std::string downloadKey(const std::string& serial, const std::string& onDevicePath, const std::string& date_created) {
    return serial + '\n' + onDevicePath + '\n' + date_created;
}

DownloadClaim::DownloadClaim(std::weak_ptr<autoDownloader> owner, std::string key)
    : key(std::move(key)), owner_(std::move(owner)) {}

DownloadClaim::~DownloadClaim() {
    if (auto owner = owner_.lock()) owner->releaseClaim(key);
}

long long autoDownloader::unitFactor(const std::string& unit) {
    std::string lower = unit;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "mb") return 1048576LL;
    if (lower == "kb") return 1024LL;
    return 1073741824LL;
}

std::shared_ptr<autoDownloader> autoDownloader::create(const Json& path, fs::path db_path,
                                                       std::shared_ptr<DownloadStepCalculator> dsc, Options options) {
    fs::path root;
    try {
        if (!path.is_string()) throw std::invalid_argument("the store path is not a text: " + path.dump());
        root = fs::path(path.get<std::string>());
        if (root.empty()) root = ".";
    } catch (const std::exception& e) {
        logger().error(e.what());
        root = options.fallbackRoot;
    }
    logger().info(afdLog, "afd path: " + root.string());
    if (!options.settings) options.settings = liveAfdSettings();
    if (!options.gate) options.gate = AfdConfigController::instance();
    std::shared_ptr<autoDownloader> made(
        new autoDownloader(std::move(root), std::move(db_path), std::move(dsc), std::move(options)));
    if (!made->openStore(true)) made->retryStore();
    return made;
}

std::optional<std::map<std::string, autoDownloader::Waiting>> autoDownloader::openStore(bool sayWhy) {
    try {
        fs::create_directories(dwnlPath);
        prepareCatalogue();
    } catch (const std::exception& e) {
        // A full or read-only disk, no access: the gateway runs on without
        // automatic download.
        std::lock_guard lock(storeMutex_);
        storeProblem_ = failureText(e);
        if (sayWhy) {
            logger().error("The local store (catalogue " + db_path.string() + ", folder " + dwnlPath.string() +
                           ") cannot be opened: " + storeProblem_ + "; automatic download is paused and the store "
                           "is tried again every " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options_.storeRetry).count()) +
                           " s");
        }
        return std::nullopt;
    }
    std::lock_guard lock(storeMutex_);
    storeOpen_ = true;
    storeProblem_.clear();
    return std::move(waiting_);
}

void autoDownloader::retryStore() {
    const std::weak_ptr<autoDownloader> weak = weak_from_this();
    const auto pause = options_.storeRetry;
    std::thread([weak, pause] {
        for (;;) {
            std::this_thread::sleep_for(pause);
            const auto self = weak.lock();
            if (!self) return;
            const auto waiting = self->openStore(false);
            if (!waiting) continue;
            logger().info(afdLog, "The local store (catalogue " + self->db_path.string() +
                                      ") is open; automatic download resumes");
            for (const auto& [serial, registration] : *waiting) {
                const auto connection = registration.connection.lock();
                if (!connection) continue;  // gone meanwhile
                try {
                    self->addDevice(serial, registration.name, connection);
                } catch (const std::exception& e) {
                    logger().error("Auto downloader initialization failed for device: " + serial +
                                   " with error: " + failureText(e));
                }
            }
            return;
        }
    }).detach();
}

bool autoDownloader::storeOpen() const {
    std::lock_guard lock(storeMutex_);
    return storeOpen_;
}

void autoDownloader::requireStore() const {
    std::lock_guard lock(storeMutex_);
    if (!storeOpen_) {
        throw requestException("Automatic download is paused: the local store cannot be opened (" + storeProblem_ +
                               ")");
    }
}

autoDownloader::autoDownloader(fs::path root, fs::path db_path, std::shared_ptr<DownloadStepCalculator> dsc,
                               Options options)
    : Downloader(std::move(dsc), options.gate), dwnlPath(std::move(root)), db_path(std::move(db_path)),
      options_(std::move(options)) {}

void autoDownloader::prepareCatalogue() {
    const auto startUp = [this] {
        init_database(db_path);
        Database db = openCatalogue(db_path);
        Transaction transaction(db, TransactionKind::immediate);
        run(db, "UPDATE file SET status = ? WHERE status = ? OR status = ?",
            {FileStatus::Disconnected, FileStatus::Downloading, FileStatus::Current});
        transaction.commit();
    };
    try {
        startUp();
        checkFileDeleted();
    } catch (const SqliteError& e) {
        if (e.code() != SQLITE_CORRUPT && e.code() != SQLITE_NOTADB) throw;
        fs::path target;
        try {
            target = moveAside(db_path, databaseCompanions);
        } catch (const fs::filesystem_error& failed) {
            // The store cannot be opened then, and is tried again later.
            throw std::runtime_error("the catalogue is damaged (" + std::string(e.what()) +
                                     ") and cannot be moved aside: " + failed.what());
        }
        logger().error("The download catalogue " + db_path.string() + " is damaged (" + e.what() + "); moved it to " +
                       target.string() + " and started a new one");
        startUp();
        checkFileDeleted();
    }
}

Json autoDownloader::settings() const { return options_.settings(); }

void autoDownloader::trigger(const File& file) const {
    if (auto* em = em_.load()) {
        Json args = Json::object();
        args["downloadProcess"] = nullptr;
        args["file"] = file.toJson();
        em->trigger(EventName::AFD_DOWNLOAD_PROGRESS, args);
    }
}

void autoDownloader::runDetached(const char* what, std::function<void()> work) {
    std::thread([what, work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            std::cerr << what << " ended: " << failureText(e) << std::endl;
        } catch (...) {
            std::cerr << what << " ended" << std::endl;
        }
    }).detach();
}

// ---- Registration ---------------------------------------------------------

bool autoDownloader::addDevice(const std::string& deviceSerial, const std::string& deviceName,
                               std::shared_ptr<connectionHelper> deviceInterface) {
    logger().info(afdLog, "Initializing auto downloader for device: " + deviceSerial + " : " + deviceName);
    {
        std::lock_guard lock(storeMutex_);
        if (!storeOpen_) {
            // Registered once the catalogue opens.
            waiting_[deviceSerial] = Waiting{deviceName, deviceInterface};
            logger().info(afdLog, "Auto downloader paused for device: " + deviceSerial +
                                      " until the local store can be opened");
            return false;
        }
    }
    {
        Database db = openCatalogue(db_path);
        Transaction transaction(db, TransactionKind::immediate);
        run(db, "UPDATE file SET status = ? WHERE device_serial = ? AND status = ?",
            {FileStatus::Downloading, deviceSerial, FileStatus::Disconnected});
        if (!selectText(db, "SELECT id FROM syncdate WHERE device_serial = ?", {deviceSerial})) {
            run(db, "INSERT INTO syncdate (device_serial, lastSyncDate, lastAutoFileDownloadedDate) VALUES (?, ?, ?)",
                {deviceSerial, nullptr, nullptr});
        }
        transaction.commit();
    }
    try {
        auto parser = std::make_shared<FolderParser>(workingFolderAddress(*deviceInterface), *deviceInterface);
        {
            std::lock_guard lock(mapsMutex_);
            devices[deviceSerial] = afdDevice{deviceInterface, std::move(parser), deviceName};
        }
        logger().info(afdLog, "Auto downloader initialized for device: " + deviceSerial);
        auto self = shared_from_this();
        const std::stop_token stop = startMirroring(deviceSerial, deviceInterface);
        runDetached("Auto downloader thread", [self, deviceSerial, stop] { self->deviceThread(deviceSerial, stop); });
        startPeriodicOldFileCheck(deviceSerial);
        return true;
    } catch (const std::exception& e) {
        logger().error("Auto downloader initialization failed for device: " + deviceSerial +
                       " with error: " + failureText(e));
        return false;
    }
}

void autoDownloader::deviceDisconnected(const std::string& deviceSerial) {
    Database db = openCatalogue(db_path);
    Transaction transaction(db, TransactionKind::immediate);
    run(db, "UPDATE file SET status = ? WHERE device_serial = ? AND (status = ? OR status = ?)",
        {FileStatus::Disconnected, deviceSerial, FileStatus::Downloading, FileStatus::Current});
    transaction.commit();
}

std::stop_token autoDownloader::startMirroring(const std::string& deviceSerial,
                                               const std::shared_ptr<connectionHelper>& deviceInterface) {
    std::lock_guard lock(mapsMutex_);
    auto& entry = mirroring_[deviceSerial];
    // A thread of an earlier registration whose removal was not told yet
    // gives way to the new one.
    entry.stop.request_stop();
    entry = Mirroring{deviceInterface, std::stop_source()};
    return entry.stop.get_token();
}

void autoDownloader::removeDevice(const std::string& deviceSerial,
                                  const std::shared_ptr<connectionHelper>& deviceInterface) {
    {
        std::lock_guard lock(mapsMutex_);
        const auto it = mirroring_.find(deviceSerial);
        if (it == mirroring_.end() || it->second.deviceInterface != deviceInterface) return;
        it->second.stop.request_stop();
        mirroring_.erase(it);
    }
}

bool autoDownloader::pauseUnlessStopped(const std::stop_token& stop, std::chrono::milliseconds duration) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

std::optional<autoDownloader::afdDevice> autoDownloader::device(const std::string& deviceSerial) const {
    std::lock_guard lock(mapsMutex_);
    const auto it = devices.find(deviceSerial);
    if (it == devices.end()) return std::nullopt;
    return it->second;
}

std::vector<DeviceFilePtr> autoDownloader::deviceFiles(const std::string& deviceSerial) const {
    std::lock_guard lock(mapsMutex_);
    const auto it = devFiles.find(deviceSerial);
    return it == devFiles.end() ? std::vector<DeviceFilePtr>{} : *it->second;
}

void autoDownloader::storeListing(const std::string& serial, std::vector<DeviceFilePtr> files) {
    auto listing = std::make_shared<const std::vector<DeviceFilePtr>>(std::move(files));
    std::lock_guard lock(mapsMutex_);
    devFiles[serial] = std::move(listing);
}

// ---- Mirroring thread -----------------------------------------------------

std::vector<DeviceFilePtr> autoDownloader::passFiles(const std::string& serial, FolderParser& parser,
                                                     const Json& filters) {
    const Json startSetting = valueOr(filters, "startDate", "");
    const std::string configuredStart = startSetting.is_string() && !startSetting.get<std::string>().empty()
                                            ? startSetting.get<std::string>()
                                            : std::string(FileFilter::defaultStartDate);
    std::vector<std::string> types;
    const Json typeList = valueOr(filters, "fileTypes", Json::array());
    if (typeList.is_array()) {
        for (const auto& type : typeList) {
            if (type.is_string()) types.push_back(type.get<std::string>());
        }
    }
    std::optional<std::string> lastMirrored;
    std::vector<File> unfinished;
    {
        Database db = openCatalogue(db_path);
        lastMirrored = selectText(db, "SELECT lastAutoFileDownloadedDate FROM syncdate WHERE device_serial = ?", {serial});
        // Files whose download failed or stopped are taken up again whatever
        // the window: they were chosen once already.
        unfinished = selectFiles(db,
                                 " FROM file WHERE device_serial = ? AND (status = ? OR status = ? OR status = ? OR "
                                 "status = ?)",
                                 {serial, FileStatus::Failed, FileStatus::Disconnected, FileStatus::Downloading,
                                  FileStatus::Current});
    }
    const std::string start = lastMirrored && *lastMirrored > configuredStart ? *lastMirrored : configuredStart;
    const FileFilter window(types, start);
    const FileFilter configured(types, configuredStart);

    std::vector<DeviceFilePtr> listing = parser.FolderFlat();
    storeListing(serial, listing);
    // A file refused for its size stays out while the limit would refuse it
    // again; its "failed" row brings it back once the limit lets it in.
    const auto limit = sizeLimit();
    const auto refused = [&](const DeviceFile& file) {
        if (!limit || file.size <= *limit) return false;
        const std::string path = instrumentPath(file);
        const std::string created = createdText(file);
        return std::any_of(unfinished.begin(), unfinished.end(), [&](const File& row) {
            return row.status == FileStatus::Failed && row.onDevicePath == path && row.date_created == created;
        });
    };
    std::vector<DeviceFilePtr> chosen;
    for (const auto& file : listing) {
        if (refused(*file)) continue;
        if (window(*file)) {
            chosen.push_back(file);
            continue;
        }
        if (!configured(*file)) continue;
        const std::string path = instrumentPath(*file);
        const std::string created = createdText(*file);
        const bool retry = std::any_of(unfinished.begin(), unfinished.end(), [&](const File& row) {
            return row.onDevicePath == path && row.date_created == created;
        });
        if (retry) chosen.push_back(file);
    }
    std::stable_sort(chosen.begin(), chosen.end(), [](const DeviceFilePtr& a, const DeviceFilePtr& b) {
        if (a->creationDate != b->creationDate) return a->creationDate < b->creationDate;
        return a->name < b->name;
    });
    return chosen;
}

void autoDownloader::markFailed(const DeviceFile& file, const std::string& serial) {
    Database db = openCatalogue(db_path);
    Transaction transaction(db, TransactionKind::immediate);
    const auto row = selectFirstFile(db, " FROM file WHERE onDevicePath = ? AND device_serial = ? AND date_created = ?",
                                     {instrumentPath(file), serial, createdText(file)});
    if (row) {
        run(db, "UPDATE file SET status = ? WHERE id = ?", {FileStatus::Failed, *row->id});
        // Only the unfinished part goes: an earlier complete copy stays.
        const fs::path part = partialCopyPath(row->afdPath);
        if (fs::exists(part)) {
            fs::remove(part);
            logger().info(afdLog, "Afd removed failed file: " + part.string());
        }
    }
    transaction.commit();
}

void autoDownloader::deviceThread(const std::string& deviceSerial, std::stop_token stop) {
    logger().info(afdLog, "Starting auto downloader thread for device: " + deviceSerial);
    const auto record = device(deviceSerial);
    if (!record) throw std::runtime_error("no record of device " + deviceSerial);
    const auto parser = record->FolderParser;
    const auto reload = std::make_shared<ManualEvent>();
    const auto gate = options_.gate;

    storeListing(deviceSerial, parser->FolderFlat());
    std::vector<std::pair<std::string, std::string>> requested;
    {
        Database db = openCatalogue(db_path);
        Statement rows = db.prepare("SELECT id, device_serial, path FROM userRequestedFile WHERE device_serial = ?");
        rows.bindText(1, deviceSerial);
        while (rows.step()) requested.emplace_back(rows.columnText(1), rows.columnText(2));
    }
    for (const auto& [serial, path] : requested) {
        try {
            const auto listing = deviceFiles(deviceSerial);
            const auto found = std::find_if(listing.begin(), listing.end(),
                                            [&](const DeviceFilePtr& f) { return instrumentPath(*f) == path; });
            if (found == listing.end()) {
                logger().error("User requested file not found on device: " + deviceSerial + ", path: " + path);
                continue;
            }
            auto self = shared_from_this();
            DeviceFilePtr file = *found;
            runDetached("User requested download", [self, deviceSerial, file] {
                self->downloadFile(deviceSerial, file, Priority::MEDIUM);
            });
        } catch (const std::exception& e) {
            logger().error("Error finding user requested file on device: " + deviceSerial + ", path: " + path +
                           " with error: " + failureText(e));
        }
    }
    gate->addReloadEvent(reload);

    for (;;) {
        if (!gate->wait_while_disabled(deviceSerial, stop)) {
            logger().info(afdLog, "Auto downloader thread ended for removed device: " + deviceSerial);
            return;
        }
        const Json filters = member(settings(), "filters");
        std::vector<DeviceFilePtr> sorted;
        try {
            sorted = passFiles(deviceSerial, *parser, filters);
        } catch (const Disconnected&) {
            logger().error("Device disconnected during auto download folder parse: " + deviceSerial);
            std::this_thread::sleep_for(options_.passPause);
            return;
        } catch (const std::exception& e) {
            logger().error("Error during auto download folder parse for device: " + deviceSerial +
                           " with error: " + e.what());
            if (!pauseUnlessStopped(stop, options_.passPause)) return;
            continue;
        }
        std::vector<File> held;
        try {
            Database db = openCatalogue(db_path);
            held = selectFiles(db, " FROM file WHERE device_serial = ? AND (status = ? OR status = ?)",
                               {deviceSerial, FileStatus::Downloaded, FileStatus::Deleted});
        } catch (const std::exception& e) {
            logger().error("Error during auto download catalogue read for device: " + deviceSerial +
                           " with error: " + e.what());
            if (!pauseUnlessStopped(stop, options_.passPause)) return;
            continue;
        }
        logger().info(afdLog, "already downloaded " + std::to_string(held.size()) + " files:");
        std::vector<DeviceFilePtr> toDownload;
        for (const auto& file : sorted) {
            const bool isHeld = std::any_of(held.begin(), held.end(), [&](const File& row) {
                return file->equalsCatalogRow(row.onDevicePath, row.onDeviceSize, row.date_created);
            });
            if (!isHeld) toDownload.push_back(file);
        }
        logger().info(afdLog, "afd " + std::to_string(toDownload.size()) + " files to download");

        bool complete = true;
        // The window's start stays before a file that failed in this pass,
        // so that the next pass lists it again even when its download failed
        // before it had a row.
        bool failedInPass = false;
        for (const auto& file : toDownload) {
            if (reload->isSet()) {
                logger().info(afdLog, "Auto downloader reload files event set for device: " + deviceSerial +
                                          ", reloading file list");
                reload->clear();
                complete = false;
                break;
            }
            logger().info(afdLog, "Auto downloader downloading file: " + file->name + " from device: " + deviceSerial);
            try {
                // Its finish step also records it as the last file mirrored,
                // unless a file before it failed in this pass.
                downloadFile(deviceSerial, file, Priority::LOW, nullptr, !failedInPass);
            } catch (const Disconnected&) {
                logger().error("Device disconnected during auto download: " + deviceSerial + ", " + file->text());
                deviceDisconnected(deviceSerial);
                complete = false;
                break;
            } catch (const DownloadInProgress&) {
                // Another thread has it; this pass goes on with the next file.
                logger().info(afdLog, "File is being downloaded already: " + file->text());
            } catch (const std::exception& e) {
                // A file refused for its size has its row: it holds the
                // window back no longer.
                if (!dynamic_cast<const FileTooLarge*>(&e)) failedInPass = true;
                try {
                    markFailed(*file, deviceSerial);
                } catch (const std::exception& markError) {
                    // A catalogue that stays locked must not end the thread:
                    // the row is taken up again at the next pass.
                    logger().error("Auto downloader could not mark the failed file: " + file->text() +
                                   " of device: " + deviceSerial + " with error: " + markError.what());
                }
                logger().error("Auto downloader failed for device: " + deviceSerial + ", " + file->text() +
                               " with error: " + e.what());
            }
        }
        if (complete) {
            logger().info(afdLog, "Auto downloader finished sync for device: " + deviceSerial);
            Database db = openCatalogue(db_path);
            Transaction transaction(db, TransactionKind::immediate);
            run(db, "UPDATE syncdate SET lastSyncDate = ? WHERE device_serial = ?",
                {isoDateTimeText(nowLocal()), deviceSerial});
            transaction.commit();
        }
        if (!pauseUnlessStopped(stop, options_.passPause)) return;
    }
}

// ---- One download ---------------------------------------------------------

std::shared_ptr<DownloadClaim> autoDownloader::claimDownload(const std::string& deviceSerial, const DeviceFile& file) {
    std::string key = downloadKey(deviceSerial, instrumentPath(file), createdText(file));
    {
        std::lock_guard lock(claimsMutex_);
        if (!inProgress_.insert(key).second) return nullptr;
    }
    return std::make_shared<DownloadClaim>(weak_from_this(), std::move(key));
}

void autoDownloader::releaseClaim(const std::string& key) {
    std::lock_guard lock(claimsMutex_);
    inProgress_.erase(key);
}

bool autoDownloader::isDownloading(const std::string& deviceSerial, const std::string& onDevicePath,
                                   const std::string& date_created) const {
    std::lock_guard lock(claimsMutex_);
    return inProgress_.count(downloadKey(deviceSerial, onDevicePath, date_created)) > 0;
}

void autoDownloader::downloadFile(const std::string& deviceSerial, const DeviceFilePtr& i, Priority prio,
                                  std::shared_ptr<DownloadClaim> claim, bool advancesWindow) {
    if (!claim) claim = claimDownload(deviceSerial, *i);
    if (!claim) throw DownloadInProgress("File is beeing downloaded");
    const fs::path folder = localFolder(dwnlPath, deviceSerial, i->path());
    logger().info(afdLog, "Afd downloading file " + deviceSerial + " " + i->text() + " " + folder.string());
    fs::create_directories(folder);
    const long long offset = beforeDownload(*i, deviceSerial);
    const std::string path = instrumentPath(*i);
    if (prio != Priority::LOW) {
        Database db = openCatalogue(db_path);
        Transaction transaction(db, TransactionKind::immediate);
        if (!selectText(db, "SELECT id FROM userRequestedFile WHERE device_serial = ? AND path = ?", {deviceSerial, path})) {
            run(db, "INSERT INTO userRequestedFile (device_serial, path) VALUES (?, ?)", {deviceSerial, path});
        }
        transaction.commit();
    }
    const auto record = device(deviceSerial);
    if (!record) throw std::out_of_range("no record of device " + deviceSerial);
    // The listed file itself is read, up to the size it was listed with: a
    // lookup by path could not tell a name holding "/" from a folder, and a
    // tree read again since could give the file another size than the one
    // the copy is checked against.
    const auto tree = FolderParser::lastParseResult(deviceSerial);
    if (!tree) throw FolderLookupError("No folder tree of device " + deviceSerial + "; parse its folders first");
    if (!treeLists(*tree, *i)) throw FileNotFoundOnDevice("File " + path + " not found on device " + deviceSerial);
    auto counted = std::make_shared<long long>(0);
    const BlockCallback step = [this, i, deviceSerial, counted](const Bytes& block) {
        *counted += static_cast<long long>(block.size());
        onPartialFileDownloaded(block, *i, deviceSerial);
    };
    const BlockCallback finished = [this, i, deviceSerial, counted, advancesWindow](const Bytes&) {
        onFileDownloaded(*counted, *i, deviceSerial, advancesWindow);
    };
    _download(*i, *record->connectionHelper, offset, finished, std::make_shared<CountingContainer>(), step, prio);
}

long long autoDownloader::beforeDownload(const DeviceFile& file, const std::string& deviceSerial) {
    const auto record = device(deviceSerial);
    if (!record) throw std::out_of_range("no record of device " + deviceSerial);
    NewDownloadRow fresh;
    fresh.deviceType = record->deviceName;
    fresh.onDeviceSize = file.size;
    fresh.afdPath = localCopyPath(dwnlPath, deviceSerial, file).string();
    fresh.fileAddressOnDevice = file._address;

    const Json storage = member(member(settings(), "storageClearing"), "storage");
    try {
        checkSizeLimit(file, deviceSerial, limitFrom(storage));
    } catch (const FileTooLarge&) {
        // The refusal is recorded: the row keeps the file out of later
        // passes until the limit lets it in.
        startDownloadRow(db_path, rowKey(file, deviceSerial), FileStatus::Failed, fresh);
        throw;
    }

    const std::string reply = record->connectionHelper->connectionInterface->read_singleStr(
        "#D,R,0," + std::to_string(file._address) + ",0,0;");
    const std::string body = reply.empty() ? reply : reply.substr(0, reply.size() - 1);
    const auto comma = body.rfind(',');
    const bool current = (comma == std::string::npos ? body : body.substr(comma + 1)) == "0";
    const char* status = current ? FileStatus::Current : FileStatus::Downloading;
    const fs::path copy = startDownloadRow(db_path, rowKey(file, deviceSerial), status, fresh);
    // The download goes on in "<copy>.part"; a copy already there is its start.
    const fs::path part = partialCopyPath(copy.string());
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
    const File row = readDownloadRow(db_path, rowKey(file, deviceSerial));
    trigger(row);
    if (fileBytes.empty()) return;
    const fs::path part = partialCopyPath(row.afdPath);
    std::FILE* out = std::fopen(part.c_str(), "ab");
    if (!out) {
        if (errno == ENOSPC) throw requestException("No disk space left.");
        throw std::system_error(errno, std::generic_category(), "open " + part.string());
    }
    const std::size_t written = std::fwrite(fileBytes.data(), 1, fileBytes.size(), out);
    const int writeError = written == fileBytes.size() ? 0 : errno;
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
        if (!fs::exists(part)) std::ofstream(part, std::ios::binary | std::ios::app).close();
        const long long held = fileSizeOr0(part);
        if (held != file.size) {
            throw DownloadFailed("incomplete copy of " + path + ": " + std::to_string(held) + " of " +
                                 std::to_string(file.size) + " bytes");
        }
        syncFile(part);
        fs::rename(part, copy);
        syncFolder(copy.parent_path());
    });
    trigger(row);
    // Only a complete copy of a file no longer being recorded, and only one
    // its path names: a name holding "/" or "\" would name another file.
    if (truthy(valueOr(settings(), "deleteAfterDownload", false)) && row.status == FileStatus::Downloaded) {
        if (file.name.find_first_of("/\\") != std::string::npos) {
            logger().warning("Not deleting " + path + " from device " + deviceSerial +
                             ": its name holds a path separator");
        } else if (const auto record = device(deviceSerial)) {
            record->connectionHelper->deleteFile(path);
        }
    }
    logger().info(afdLog, "File downloaded: " + file.name + " from device: " + deviceSerial);
}

// ---- Clearing -------------------------------------------------------------

void autoDownloader::startPeriodicOldFileCheck(const std::string& deviceSerial) {
    {
        std::lock_guard lock(oldFileMutex_);
        if (!oldFileThreads_.insert(deviceSerial).second) return;  // one per instrument
    }
    auto self = shared_from_this();
    runDetached("Old file check", [self, deviceSerial] {
        try {
            self->_periodicOldFileCheck(deviceSerial);
        } catch (...) {
            std::lock_guard lock(self->oldFileMutex_);
            self->oldFileThreads_.erase(deviceSerial);
            throw;
        }
    });
}

void autoDownloader::_periodicOldFileCheck(const std::string& deviceSerial) {
    for (;;) {
        const Json date = member(member(settings(), "storageClearing"), "date");
        if (valueOr(date, "enabled", false) == Json(true)) {
            const Json days = valueOr(date, "value", 365);
            if (!days.is_number()) throw std::invalid_argument("the age limit is not a number of days");
            const auto delta = std::chrono::microseconds(static_cast<long long>(days.get<double>() * 86400e6));
            const std::string cutoff = isoDateTimeText(shiftDateTime(nowLocal(), -delta));
            std::vector<File> old;
            {
                Database db = openCatalogue(db_path);
                old = selectFiles(db,
                                  " FROM file WHERE device_serial = ? AND status = ? AND dateDownloaded < ? ORDER BY "
                                  "dateDownloaded",
                                  {deviceSerial, FileStatus::Downloaded, cutoff});
            }
            logger().info(afdLog, "Periodic old file check for device: " + deviceSerial + ", found " +
                                      std::to_string(old.size()) + " files to delete.");
            for (auto& file : old) deleteFile(file, deviceSerial);
            const auto record = device(deviceSerial);
            if (!record) throw std::out_of_range("no record of device " + deviceSerial);
            const auto listing = record->FolderParser->FolderFlat();
            Database db = openCatalogue(db_path);
            Transaction transaction(db, TransactionKind::immediate);
            const auto deleted = selectFiles(db, " FROM file WHERE device_serial = ? AND status = ?",
                                             {deviceSerial, FileStatus::Deleted});
            for (const auto& row : deleted) {
                const bool listed = std::any_of(listing.begin(), listing.end(), [&](const DeviceFilePtr& f) {
                    return f->equalsCatalogRow(row.onDevicePath, row.onDeviceSize, row.date_created);
                });
                if (!listed) run(db, "DELETE FROM file WHERE id = ?", {*row.id});
            }
            transaction.commit();
        }
        std::this_thread::sleep_for(options_.oldFileCheckPeriod);
    }
}

void autoDownloader::deleteFile(File file, const std::string& deviceSerial) {
    requireStore();
    {
        Database db = openCatalogue(db_path);
        Transaction transaction(db, TransactionKind::immediate);
        if (file.id) {
            if (auto row = selectFirstFile(db, " FROM file WHERE id = ?", {*file.id})) file = *row;
        }
        // The copy's bytes lie in the copy, in its unfinished part (a
        // transfer that stopped), or in both (a copy being brought up to
        // date): whichever holds them goes.
        bool removed = false;
        if (!file.afdPath.empty()) {
            for (const fs::path& held : {fs::path(file.afdPath), partialCopyPath(file.afdPath)}) {
                if (!fs::exists(held)) continue;
                fs::remove(held);
                removed = true;
                logger().info(afdLog, "Afd removed file: " + held.string());
            }
        }
        if (!removed) logger().warning("Afd file not found: " + file.afdPath);
        bool onInstrument = true;
        {
            std::lock_guard lock(mapsMutex_);
            const auto it = devFiles.find(deviceSerial);
            if (it != devFiles.end()) {
                onInstrument = std::any_of(it->second->begin(), it->second->end(), [&](const DeviceFilePtr& f) {
                    return f->equalsCatalogRow(file.onDevicePath, file.onDeviceSize, file.date_created);
                });
            }
        }
        const Bound id = file.id ? Bound(*file.id) : Bound(nullptr);
        if (onInstrument) {
            run(db, "UPDATE file SET status = ? WHERE id = ?", {FileStatus::Deleted, id});
        } else {
            run(db, "DELETE FROM file WHERE id = ?", {id});
        }
        file.status = FileStatus::Deleted;
        transaction.commit();
    }
    trigger(file);
}

void autoDownloader::fileDeletedFromDevice(const std::string& devSerial, const std::string& filePath) {
    if (!storeOpen()) return;  // nothing is stored or listed
    {
        std::lock_guard lock(mapsMutex_);
        const auto it = devFiles.find(devSerial);
        // An instrument not listed yet has nothing to shorten.
        if (it != devFiles.end()) {
            auto files = *it->second;
            const auto found = std::find_if(files.begin(), files.end(),
                                            [&](const DeviceFilePtr& f) { return *f == std::string_view(filePath); });
            if (found != files.end()) {
                files.erase(found);
                it->second = std::make_shared<const std::vector<DeviceFilePtr>>(std::move(files));
            }
        }
    }
    Database db = openCatalogue(db_path);
    Transaction transaction(db, TransactionKind::immediate);
    const auto row = selectFirstFile(db, " FROM file WHERE status = ? AND device_serial = ? AND onDevicePath = ?",
                                     {FileStatus::Deleted, devSerial, filePath});
    if (row) run(db, "DELETE FROM file WHERE id = ?", {*row->id});
    transaction.commit();
}

long long autoDownloader::getCurrentSize() {
    requireStore();
    std::vector<File> stored;
    {
        Database db = openCatalogue(db_path);
        stored = selectFiles(db, " FROM file WHERE status = ?", {FileStatus::Downloaded});
    }
    long long total = 0;
    for (const auto& file : stored) total += fileSizeOr0(file.afdPath);
    return total;
}

std::optional<long long> autoDownloader::sizeLimit() const {
    const Json storage = member(member(settings(), "storageClearing"), "storage");
    if (valueOr(storage, "enabled", false) != Json(true)) return std::nullopt;
    return limitFrom(storage);
}

void autoDownloader::checkSizeLimit(const DeviceFile& file, const std::string& deviceSerial, long long limitBytes) {
    logger().info(afdLog, "checking size limit " + std::to_string(limitBytes / 1048576) + " Mb");
    if (!sizeLimit()) return;
    // The sum over the store is made only when a limit applies: it reads
    // every stored copy's size.
    long long total = getCurrentSize();
    if (file.size > limitBytes) {
        // Emptying the store would not make room for it.
        logger().error("File " + instrumentPath(file) + " of device " + deviceSerial + " (" +
                       std::to_string(file.size) + " bytes) is larger than the storage limit of " +
                       std::to_string(limitBytes) + " bytes; not downloaded");
        throw FileTooLarge("File larger than the storage limit");
    }
    long long skipped = 0;
    while (total + file.size > limitBytes) {
        std::vector<File> oldest;
        {
            Database db = openCatalogue(db_path);
            oldest = selectFiles(db, " FROM file WHERE status = ? ORDER BY dateDownloaded LIMIT ?",
                                 {FileStatus::Downloaded, skipped + 1});
        }
        // A copy that a download is writing is never cleared.
        const auto candidate = std::find_if(oldest.begin(), oldest.end(), [&](const File& row) {
            return !isDownloading(row.device_serial, row.onDevicePath, row.date_created);
        });
        if (candidate == oldest.end()) {
            if (static_cast<long long>(oldest.size()) <= skipped) return;
            ++skipped;
            continue;
        }
        deleteFile(*candidate, candidate->device_serial);
        total -= candidate->onDeviceSize;
    }
}

// ---- Lookups --------------------------------------------------------------

bool autoDownloader::isFileDownloaded(const std::string& deviceSerial, const std::string& path) {
    if (!storeOpen()) return false;  // files come from the instrument meanwhile
    bool found = false;
    {
        Database db = openCatalogue(db_path);
        found = !selectFiles(db, " FROM file WHERE status = ? AND device_serial = ? AND onDevicePath = ?",
                             {FileStatus::Downloaded, deviceSerial, path})
                     .empty();
    }
    logger().info(afdLog, "Checking if file is downloaded: " + dwnlPath.string() + ", " + deviceSerial + ", " + path +
                              ", " + (found ? "True" : "False"));
    return found;
}

Bytes autoDownloader::getDownloadedFile(const std::string& serial, const std::string& path) {
    if (!isFileDownloaded(serial, path)) throw std::runtime_error("gettingNonExistingFile");
    std::optional<File> row;
    {
        Database db = openCatalogue(db_path);
        // The newest copy when the instrument reused the name: the latest
        // creation time, then the latest row.
        row = selectFirstFile(db,
                              " FROM file WHERE status = ? AND device_serial = ? AND onDevicePath = ? ORDER BY "
                              "date_created DESC, id DESC",
                              {FileStatus::Downloaded, serial, path});
    }
    if (!row) throw std::runtime_error("gettingNonExistingFile");
    std::ifstream in(row->afdPath, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + row->afdPath);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void autoDownloader::checkFileDeleted() {
    Database db = openCatalogue(db_path);
    Transaction transaction(db, TransactionKind::immediate);
    const auto stored = selectFiles(db, " FROM file WHERE status = ?", {FileStatus::Downloaded});
    for (const auto& file : stored) {
        if (!fs::exists(file.afdPath)) run(db, "UPDATE file SET status = ? WHERE id = ?", {FileStatus::Deleted, *file.id});
    }
    transaction.commit();
}

}  // namespace quorral
