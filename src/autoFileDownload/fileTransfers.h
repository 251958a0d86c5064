#pragma once
// The instruments' file side, one per process: the download step calculator
// that the instrument actions and the download engine share, and the
// engine itself: the automatic downloader over database.db when the
// instruments are mirrored into the local store, else a plain engine over
// the same calculator. The program entry makes it before the devices
// manager (the instruments of the first scan start their mirroring at
// once) and tells it of every instrument that is started and every one
// that goes.
//
// Thread-safe: its parts are; the process-wide one is installed once and
// taken away at the end, after the devices manager has gone.
#include "autoFileDownload/DownloadStepCalculator.h"
#include "autoFileDownload/autoDownloader.h"
#include "autoFileDownload/storedFiles.h"
#include "fileDownloader.h"

#include <filesystem>
#include <memory>
#include <string>

namespace quorral {

class connectionHelper;

class FileTransfers {
public:
    // A plain engine: no automatic downloader, no local store.
    FileTransfers();
    // The automatic downloader over dataFolder/database.db, with the store
    // folder of the "autoDownload" settings ("afd" in dataFolder when they
    // name none usable); `options` for tests.
    explicit FileTransfers(const std::filesystem::path& dataFolder, autoDownloader::Options options = {});
    // stop().
    ~FileTransfers();
    FileTransfers(const FileTransfers&) = delete;
    FileTransfers& operator=(const FileTransfers&) = delete;

    // The automatic downloader's threads end (see autoDownloader::stop); it
    // outlives this in the actions that hold it. Safe to call twice.
    void stop();

    // An instrument was registered and started: its mirroring starts.
    void instrumentStarted(const std::string& serial, const std::string& name,
                           const std::shared_ptr<connectionHelper>& connection);
    // An instrument went: its mirroring goes with it, whether or not
    // automatic download is on (its threads would wait for ever).
    void instrumentGone(const std::string& serial, const std::shared_ptr<connectionHelper>& connection);

    // The process's download engine: the automatic downloader when there is
    // one, else the plain engine.
    Downloader& downloader();
    // The local store; null without an automatic downloader.
    StoredFiles* storedFiles();
    // The automatic downloader; throws std::logic_error without one.
    autoDownloader& afd();
    std::shared_ptr<autoDownloader> afdShared() const { return afd_; }
    // The step calculator shared by the instrument actions and the engine.
    const std::shared_ptr<DownloadStepCalculator>& dsc() const { return dsc_; }

private:
    std::shared_ptr<DownloadStepCalculator> dsc_ = std::make_shared<DownloadStepCalculator>();
    std::shared_ptr<autoDownloader> afd_;
    std::unique_ptr<Downloader> plainDownloader_;
};

// The process-wide file side, installed by the program entry; throws
// std::logic_error while none is.
FileTransfers& fileTransfers();
void setFileTransfers(FileTransfers* transfers);

}  // namespace quorral
