#pragma once
// The local store's catalogue ("database.db") and folder as the automatic
// downloader uses them: opening both (a damaged catalogue moved aside and
// made anew), the pause while they cannot be opened (a full or read-only
// disk) with its retry thread ("afd-store"), and the catalogue's rows of
// the instruments, their passes and their files. Every step opens a
// connection of its own; SQLite's locking orders the writes.
//
// Safe to use from any thread.
#include "Device/connectionHelper.h"
#include "autoFileDownload/db.h"
#include "deviceFile.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorral {

class StoreCatalogue {
public:
    // An instrument handed in while the store could not be opened.
    struct Waiting {
        std::string name;
        std::weak_ptr<connectionHelper> connection;
    };
    using WaitingList = std::map<std::string, Waiting>;

    StoreCatalogue(std::filesystem::path root, std::filesystem::path db_path, std::chrono::milliseconds retry);
    ~StoreCatalogue();
    StoreCatalogue(const StoreCatalogue&) = delete;
    StoreCatalogue& operator=(const StoreCatalogue&) = delete;

    const std::filesystem::path root;
    const std::filesystem::path db_path;

    // Makes the folder and prepares the catalogue. On success the
    // instruments that waited, else none (the cause logged when `sayWhy`).
    std::optional<WaitingList> open(bool sayWhy);
    // Tries open() again every retry period until it succeeds, then hands
    // the instruments that waited to `opened`, on the retry thread: what
    // `opened` holds must not own the catalogue, whose owner joins the
    // thread.
    void retryUntilOpen(std::function<void(const WaitingList&)> opened);
    // Stops and joins the retry thread (not on that thread itself).
    void stopRetrying();
    bool isOpen() const;
    // Throws requestException with the cause while the store is paused.
    void require() const;
    // While the store is paused, remembers the instrument and returns false.
    bool admit(const std::string& serial, const std::string& name, const std::shared_ptr<connectionHelper>& connection);

    // An instrument registered: its interrupted rows are taken up again, and
    // it gets its pass row.
    void registerInstrument(const std::string& serial);
    // Its rows being written become "disconnected".
    void markDisconnected(const std::string& serial);
    // A download of the file failed: its row says so and the unfinished
    // part goes; an earlier complete copy stays.
    void markFailed(const DeviceFile& file, const std::string& serial);
    // A pass ended with every file handled.
    void recordPassEnd(const std::string& serial);
    // A client asked for the file (taken up again after a restart).
    void rememberRequested(const std::string& serial, const std::string& path);
    // The paths of the instrument's files that clients asked for.
    std::vector<std::string> requestedPaths(const std::string& serial);

    // What a pass needs: the creation time of the last file mirrored, the
    // rows of downloads that failed or stopped, and the rows of files held
    // or deleted by a client.
    std::optional<std::string> lastMirrored(const std::string& serial);
    std::vector<File> unfinishedRows(const std::string& serial);
    std::vector<File> heldRows(const std::string& serial);

    // Whether a complete copy of the file is held.
    bool holds(const std::string& serial, const std::string& path);
    // The newest complete copy's row (an instrument may reuse a name).
    std::optional<File> newestCopy(const std::string& serial, const std::string& path);
    // Rows whose copy vanished while the program was stopped become "deleted".
    void markMissingCopies();

private:
    void prepare();

    const std::chrono::milliseconds retry_;
    mutable std::mutex mutex_;
    bool open_ = false;
    std::string problem_;
    WaitingList waiting_;
    std::jthread retrying_;
};

}  // namespace quorral
