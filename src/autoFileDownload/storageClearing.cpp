/*
 * Deletes copies from the store and updates their catalogue rows, for a single file, for the size
 * limit or for the age limit. Both limits pick Downloaded rows by dateDownloaded, oldest first,
 * and hand them to deleteFile, which leaves a Deleted marker or drops the row depending on the
 * instrument's listing. The queries that choose the rows close their connection before deleteFile
 * opens its own and starts a write transaction. Markers go when the instrument deletes the file or
 * when an age round no longer finds it listed.
 */
#include "autoFileDownload/storageClearing.h"

#include "autoFileDownload/oncePerCause.h"
#include "autoFileDownload/settingsBlock.h"
#include "autoFileDownload/storeCatalogue.h"
#include "autoFileDownload/storePath.h"
#include "logger.h"
#include "common/stoppableSleep.h"
#include "common/dateTime.h"

#include <algorithm>
#include <filesystem>

namespace quorral {

namespace fs = std::filesystem;

namespace {

const LogType afdLog{"afd"};

// The error code form does not throw, so a copy removed while sizes are being read counts as 0
// instead of ending the sum.
long long fileSizeOr0(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<long long>(size);
}

}  // namespace

StorageClearing::StorageClearing(StoreCatalogue& catalogue, Host host)
    : catalogue_(catalogue), host_(std::move(host)) {}

void StorageClearing::deleteFile(File file, const std::string& serial) {
    catalogue_.require();
    {
        Database db = openCatalogue(catalogue_.db_path);
        Transaction transaction(db, TransactionKind::immediate);
        if (file.id) {
            // Read again inside the write transaction, since the caller's copy of the row may be
            // out of date; if the row has gone, the caller's values are used.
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
        // A null id matches no row in SQL, so a file without an id changes nothing in the
        // catalogue.
        const Bound id = file.id ? Bound(*file.id) : Bound(nullptr);
        // Reached only after the removals, so one that throws ends the method before the row is
        // changed.
        if (host_.onInstrument(serial, file)) {
            run(db, "UPDATE file SET status = ? WHERE id = ?", {FileStatus::Deleted, id});
        } else {
            run(db, "DELETE FROM file WHERE id = ?", {id});
        }
        file.status = FileStatus::Deleted;
        transaction.commit();
    }
    // Called after the commit and outside the connection's scope, so the listener meets the new
    // state. The status is Deleted even when the row itself was dropped.
    host_.changed(file);
}

void StorageClearing::forgetDeletedMarker(const std::string& serial, const std::string& path) {
    Database db = openCatalogue(catalogue_.db_path);
    Transaction transaction(db, TransactionKind::immediate);
    const auto row = selectFirstFile(db, " FROM file WHERE status = ? AND device_serial = ? AND onDevicePath = ?",
                                     {FileStatus::Deleted, serial, path});
    if (row) run(db, "DELETE FROM file WHERE id = ?", {*row->id});
    transaction.commit();
}

long long StorageClearing::currentSize() {
    catalogue_.require();
    std::vector<File> stored;
    {
        Database db = openCatalogue(catalogue_.db_path);
        stored = selectFiles(db, " FROM file WHERE status = ?", {FileStatus::Downloaded});
    }
    long long total = 0;
    for (const auto& file : stored) total += fileSizeOr0(file.afdPath);
    return total;
}

std::optional<long long> StorageClearing::sizeLimit() const {
    const Json storage = settingsMember(settingsMember(host_.settings(), "storageClearing"), "storage");
    if (settingOr(storage, "enabled", false) != Json(true)) return std::nullopt;
    return storageLimitBytes(storage);
}

// Deletes the oldest copies until the file fits. With a limit of 100, 90 stored and a file of 30,
// removing copies of 15 and 10 takes the sum from 120 to 105 and then 95, where the loop ends.
void StorageClearing::checkSizeLimit(const DeviceFile& file, const std::string& serial, long long limitBytes) {
    logger().info(afdLog, "checking size limit " + std::to_string(limitBytes / 1048576) + " Mb");
    // Asks only whether the limit is still on; the number used below is the caller's limitBytes.
    if (!sizeLimit()) return;
    // The sum over the store is made only when a limit applies: it reads
    // every stored copy's size.
    long long total = currentSize();
    if (file.size > limitBytes) {
        // Emptying the store would not make room for it.
        logger().error("File " + instrumentPath(file) + " of device " + serial + " (" + std::to_string(file.size) +
                       " bytes) is larger than the storage limit of " + std::to_string(limitBytes) +
                       " bytes; not downloaded");
        throw FileTooLarge("File larger than the storage limit");
    }
    long long skipped = 0;
    while (total + file.size > limitBytes) {
        std::vector<File> oldest;
        {
            Database db = openCatalogue(catalogue_.db_path);
            oldest = selectFiles(db, " FROM file WHERE status = ? ORDER BY dateDownloaded LIMIT ?",
                                 {FileStatus::Downloaded, skipped + 1});
        }
        // A copy that a download is writing is never cleared.
        const auto candidate = std::find_if(oldest.begin(), oldest.end(),
                                            [&](const File& row) { return !host_.beingWritten(row); });
        if (candidate == oldest.end()) {
            // Each row passed over widens the next query by one. When a query returns no more rows
            // than were skipped, there are no copies left except those being written, and the
            // method returns without having made room.
            if (static_cast<long long>(oldest.size()) <= skipped) return;
            ++skipped;
            continue;
        }
        // The limit covers the whole store, so the copy may belong to another instrument than the
        // one asking; its own serial is needed to look it up in the right listing.
        deleteFile(*candidate, candidate->device_serial);
        total -= candidate->onDeviceSize;
    }
}

void StorageClearing::oldFileCheck(const std::string& serial) {
    const Json date = settingsMember(settingsMember(host_.settings(), "storageClearing"), "date");
    if (settingOr(date, "enabled", false) != Json(true)) return;
    const Json days = settingOr(date, "value", 365);
    if (!days.is_number()) throw std::invalid_argument("the age limit is not a number of days");
    // A day is 86400e6 microseconds, so fractions work too: 0.5 gives 43200000000, twelve hours.
    const auto delta = std::chrono::microseconds(static_cast<long long>(days.get<double>() * 86400e6));
    const std::string cutoff = isoDateTimeText(shiftDateTime(nowLocal(), -delta));
    std::vector<File> old;
    {
        Database db = openCatalogue(catalogue_.db_path);
        // The cutoff is compared as text, which orders ISO times correctly while both sides have
        // the same form; rows with a null date do not match.
        old = selectFiles(db,
                          " FROM file WHERE device_serial = ? AND status = ? AND dateDownloaded < ? ORDER BY "
                          "dateDownloaded",
                          {serial, FileStatus::Downloaded, cutoff});
    }
    logger().info(afdLog, "Periodic old file check for device: " + serial + ", found " + std::to_string(old.size()) +
                              " files to delete.");
    for (auto& file : old) deleteFile(file, serial);
    // Listed before the transaction starts, so the write lock is not held while the instrument
    // answers. A listing that throws leaves the markers for a later round.
    const auto listing = host_.listing(serial);
    Database db = openCatalogue(catalogue_.db_path);
    Transaction transaction(db, TransactionKind::immediate);
    const auto deleted =
        selectFiles(db, " FROM file WHERE device_serial = ? AND status = ?", {serial, FileStatus::Deleted});
    for (const auto& row : deleted) {
        const bool listed = std::any_of(listing.begin(), listing.end(), [&](const DeviceFilePtr& f) {
            return f->equalsCatalogRow(row.onDevicePath, row.onDeviceSize, row.date_created);
        });
        if (!listed) run(db, "DELETE FROM file WHERE id = ?", {*row.id});
    }
    transaction.commit();
}

void StorageClearing::periodicOldFileCheck(const std::string& serial, std::chrono::milliseconds period,
                                           std::stop_token stop) {
    OncePerCause failures;
    // The first round runs at once. An exception ends only its own round, and a stop cuts the
    // pause short and ends the loop.
    do {
        try {
            oldFileCheck(serial);
            failures.clear();
        } catch (const std::exception& e) {
            failures.report(e.what(), "Periodic old file check failed for device: " + serial +
                                          " with error: " + e.what());
        }
    } while (sleepUnlessStopped(stop, period));
}

}  // namespace quorral
