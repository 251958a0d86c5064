#pragma once
// The automatic downloader: the process's one download engine, which also
// keeps the local store. For every instrument handed to it, it runs a
// mirroring thread (MirroringPass: a pass every 60 s over the instrument's
// files, oldest first, at LOW priority) and a daily old-file check
// (StorageClearing); it downloads single files into the store for clients
// (MEDIUM), answers the file actions' questions about stored copies
// (StoreCatalogue), and clears the store by size and age.
//
// Local copies are written to "<copy>.part" (partialCopyPath) and renamed over the copy only
// once complete (size equal to the instrument's, flushed to disk), so a
// copy marked "downloaded" is always whole and an earlier complete copy
// survives a failed re-download. A file is downloaded by one thread at a
// time: claimDownload reserves it.
#include "CallbackManager.h"
#include "Device/connectionHelper.h"
#include "FolderParser.h"
#include "autoFileDownload/AfdController.h"
#include "autoFileDownload/DownloadStepCalculator.h"
#include "autoFileDownload/db.h"
#include "autoFileDownload/mirroringPass.h"
#include "autoFileDownload/mirroringThreads.h"
#include "autoFileDownload/storageClearing.h"
#include "autoFileDownload/storeCatalogue.h"
#include "autoFileDownload/storedFiles.h"
#include "fileDownloader.h"
#include "common/workerThreads.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace quorral {

// The files being downloaded into the store, by downloadKey. Shared by the
// downloader and its claims, so that a claim ends without reaching the
// downloader (which may be gone, or going on another thread).
class ClaimBook {
public:
    // False when the key is claimed already.
    bool claim(const std::string& key);
    void release(const std::string& key);
    bool claimed(const std::string& key) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> keys_;
};

// A file reserved for one download; the reservation ends with the object.
class DownloadClaim {
public:
    DownloadClaim(std::shared_ptr<ClaimBook> book, std::string key);
    ~DownloadClaim();
    DownloadClaim(const DownloadClaim&) = delete;
    DownloadClaim& operator=(const DownloadClaim&) = delete;
    const std::string key;

private:
    std::shared_ptr<ClaimBook> book_;
};

class autoDownloader : public Downloader,
                       public StoredFiles,
                       private MirroringPass::Host {
public:
    struct afdDevice {
        std::shared_ptr<quorral::connectionHelper> connectionHelper;
        std::shared_ptr<quorral::FolderParser> FolderParser;
        std::string deviceName;
    };

    struct Options {
        // The "autoDownload" settings block; the live settings when empty.
        AfdSettings settings;
        // What holds LOW downloads back; the process's watcher when null.
        std::shared_ptr<AfdConfigController> gate;
        std::chrono::milliseconds passPause = std::chrono::seconds(60);
        std::chrono::milliseconds oldFileCheckPeriod = std::chrono::hours(24);
        // The store folder when `path` is unusable: <data>/afd.
        std::filesystem::path fallbackRoot;
        // How often a catalogue or store folder that could not be opened
        // (a full or read-only disk) is tried again.
        std::chrono::milliseconds storeRetry = std::chrono::seconds(30);
    };

    // Made through create() only. When the catalogue
    // or the store folder cannot be opened (a full or read-only disk, no
    // access), automatic download is paused: the cause is logged,
    // instruments handed in meanwhile wait, the store is tried again every
    // Options::storeRetry and, once it opens, they are registered.
    static std::shared_ptr<autoDownloader> create(const Json& path, std::filesystem::path db_path,
                                                  std::shared_ptr<DownloadStepCalculator> dsc, Options options);
    // stop().
    ~autoDownloader() override;
    // Stops and joins every thread of its own: the store's retry, the
    // mirroring threads and old-file checks, the downloads for clients and
    // the downloads by path. None of them holds the downloader, so it never
    // goes on one of them. Later starts do nothing. Safe to call twice.
    void stop();

    // Registers the instrument and starts its mirroring thread (one that
    // runs for it already stops first) and its old-file check.
    bool addDevice(const std::string& deviceSerial, const std::string& deviceName,
                   std::shared_ptr<connectionHelper> deviceInterface);
    // Its rows being written become "disconnected".
    void deviceDisconnected(const std::string& deviceSerial);
    // The instrument registered with this command set has gone: its
    // mirroring thread ends (at once while it waits; a download under way
    // ends with the instrument and is marked as before). A removal of an
    // earlier registration of the same serial changes nothing.
    void removeDevice(const std::string& deviceSerial, const std::shared_ptr<connectionHelper>& deviceInterface);

    // Downloads one listed file into the store on the calling thread.
    // `claim`: the file's reservation when the caller made one; otherwise
    // one is made here, and DownloadInProgress is thrown when the file is
    // being downloaded already. `advancesWindow`: a download of the
    // mirroring pass whose file becomes the instrument's last file mirrored
    // in its finish commit.
    void downloadFile(const std::string& deviceSerial, const DeviceFilePtr& i, Priority prio = Priority::MEDIUM,
                      std::shared_ptr<DownloadClaim> claim = nullptr, bool advancesWindow = false,
                      std::stop_token stop = {});
    // Reserves the file for one download; null when it is being downloaded.
    std::shared_ptr<DownloadClaim> claimDownload(const std::string& deviceSerial, const DeviceFile& file);
    bool isDownloading(const std::string& deviceSerial, const std::string& onDevicePath,
                       const std::string& date_created) const;
    // downloadFile at MEDIUM priority with the file's reservation, on one of
    // the downloader's own threads ("afd-user"); returns at once. A failure
    // is logged. The downloader's end stops and joins it.
    void downloadInBackground(const std::string& deviceSerial, DeviceFilePtr file,
                              std::shared_ptr<DownloadClaim> claim);

    // Clearing (StorageClearing).
    void fileDeletedFromDevice(const std::string& devSerial, const std::string& filePath) override;
    void deleteFile(File file, const std::string& deviceSerial);
    long long getCurrentSize();
    void checkSizeLimit(const DeviceFile& file, const std::string& deviceSerial, long long limitBytes);

    // Lookups (StoreCatalogue).
    bool isFileDownloaded(const std::string& deviceSerial, const std::string& path) override;
    Bytes getDownloadedFile(const std::string& serial, const std::string& path) override;
    std::unique_ptr<std::istream> openDownloadedFile(const std::string& serial, const std::string& path) override;

    // Whether the catalogue is open; false while automatic download is
    // paused. Meanwhile the store holds nothing for the file actions.
    bool storeOpen() const;
    // Throws requestException with the cause while automatic download is
    // paused.
    void requireStore() const;

    void setEventManager(EventManager* em) { em_.store(em); }
    std::vector<DeviceFilePtr> deviceFiles(const std::string& deviceSerial) const;
    std::optional<afdDevice> device(const std::string& deviceSerial) const;

    const std::filesystem::path dwnlPath;
    const std::filesystem::path db_path;

    // The size limit in bytes from a value and unit of the settings.
    static long long unitFactor(const std::string& unit);

private:
    autoDownloader(std::filesystem::path root, std::filesystem::path db_path,
                   std::shared_ptr<DownloadStepCalculator> dsc, Options options);
    void trigger(const File& file) const;
    // Runs `work` on one of the downloader's own threads ("afd-user").
    void runForClient(const char* what, std::function<void(std::stop_token)> work);
    void startPeriodicOldFileCheck(const std::string& deviceSerial);

    // The steps of one download into the store.
    long long beforeDownload(const DeviceFile& file, const std::string& deviceSerial);
    void onPartialFileDownloaded(const Bytes& fileBytes, const DeviceFile& file, const std::string& deviceSerial);
    // `mirrored`: a download of the mirroring pass, whose file becomes the
    // instrument's last file mirrored in the same commit.
    void onFileDownloaded(long long byteCount, const DeviceFile& file, const std::string& deviceSerial,
                          bool mirrored = false);

    // MirroringPass::Host
    Json settings() const override;
    std::optional<long long> sizeLimit() const override;
    void storeListing(const std::string& serial, std::vector<DeviceFilePtr> files) override;
    void resumeRequested(const std::string& serial) override;
    void downloadForPass(const std::string& serial, const DeviceFilePtr& file, bool advancesWindow,
                         std::stop_token stop) override;
    void disconnected(const std::string& serial) override;

    Options options_;
    std::atomic<EventManager*> em_{nullptr};
    mutable std::mutex mapsMutex_;
    std::map<std::string, afdDevice> devices;
    std::map<std::string, std::shared_ptr<const std::vector<DeviceFilePtr>>> devFiles;
    std::shared_ptr<ClaimBook> claims_ = std::make_shared<ClaimBook>();
    StoreCatalogue catalogue_;
    StorageClearing clearing_;
    // Declared last: their threads are stopped and joined before the rest goes.
    MirroringThreads threads_;
    // Downloads for clients: user-requested files and files asked for
    // through the API.
    WorkerThreads workers_;
};

// The key of one file of one instrument: serial, path and creation time.
std::string downloadKey(const std::string& serial, const std::string& onDevicePath, const std::string& date_created);

}  // namespace quorral
