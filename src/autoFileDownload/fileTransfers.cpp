/*
 * Chooses between the automatic downloader and a plain engine at construction and routes calls to
 * the one that exists. Each constructor fills one of the two pointers, and the other stays null
 * for the object's life. Instrument events and stop therefore do nothing with a plain engine.
 */
#include "autoFileDownload/fileTransfers.h"

#include "config.h"

#include <atomic>
#include <stdexcept>
#include <utility>

namespace quorral {

namespace {

// Does not own the object; whoever installs it must keep it alive while callers hold the
// reference.
std::atomic<FileTransfers*> installedTransfers{nullptr};

}  // namespace

FileTransfers& fileTransfers() {
    // Acquire pairs with the release in setFileTransfers, so a thread that sees the pointer also
    // sees the object fully built.
    auto* transfers = installedTransfers.load(std::memory_order_acquire);
    if (!transfers) throw std::logic_error("the file side of the instruments is not running");
    return *transfers;
}

void setFileTransfers(FileTransfers* transfers) { installedTransfers.store(transfers, std::memory_order_release); }

// dsc_ is declared before plainDownloader_ and is therefore ready when handed over here.
FileTransfers::FileTransfers() : plainDownloader_(std::make_unique<Downloader>(dsc_)) {}

FileTransfers::FileTransfers(const std::filesystem::path& dataFolder, autoDownloader::Options options) {
    const Json section = config().get("autoDownload", Json::object());
    const Json path = section.is_object() && section.contains("path") ? section["path"] : Json(".");
    // Fills in the folder only when the caller left it empty, and before options is moved away
    // below.
    if (options.fallbackRoot.empty()) options.fallbackRoot = dataFolder / "afd";
    afd_ = autoDownloader::create(path, dataFolder / "database.db", dsc_, std::move(options));
}

FileTransfers::~FileTransfers() { stop(); }

void FileTransfers::stop() {
    // afd_ is kept, so downloader() still returns the stopped automatic downloader.
    if (afd_) afd_->stop();
}

void FileTransfers::instrumentStarted(const std::string& serial, const std::string& name,
                                      const std::shared_ptr<connectionHelper>& connection) {
    if (afd_) afd_->addDevice(serial, name, connection);
}

void FileTransfers::instrumentGone(const std::string& serial, const std::shared_ptr<connectionHelper>& connection) {
    if (afd_) afd_->removeDevice(serial, connection);
}

Downloader& FileTransfers::downloader() {
    if (afd_) return *afd_;
    return *plainDownloader_;
}

StoredFiles* FileTransfers::storedFiles() { return afd_.get(); }

autoDownloader& FileTransfers::afd() {
    if (!afd_) throw std::logic_error("no automatic downloader");
    return *afd_;
}

}  // namespace quorral
