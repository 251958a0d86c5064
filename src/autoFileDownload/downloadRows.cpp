/*
 * Keeps a download's catalogue row in step with its local copy, from the start through the blocks
 * to the end. startDownloadRow makes or reuses the row, readDownloadRow fetches its present state,
 * and finishDownloadRow closes it; the last two need the row to exist already. All find it by the
 * same key of path, serial and creation time. The two writing steps each use one immediate
 * transaction, so what they read can't be changed by another writer before they commit.
 */
#include "autoFileDownload/downloadRows.h"

#include "autoFileDownload/storePath.h"
#include "common/dateTime.h"

#include <stdexcept>

namespace quorral {

namespace {

// The values must be bound in this order: path, serial, creation time.
constexpr const char* byKey = " FROM file WHERE onDevicePath = ? AND device_serial = ? AND date_created = ?";

std::optional<File> rowOf(Database& db, const DownloadRowKey& key) {
    return selectFirstFile(db, byKey, {key.onDevicePath, key.device_serial, key.date_created});
}

File existingRowOf(Database& db, const DownloadRowKey& key) {
    auto row = rowOf(db, key);
    if (!row) throw std::runtime_error("Downloaded file dbEntry not found");
    return *row;
}

}  // namespace

std::string createdText(const DeviceFile& file) { return formatDateTime(file.creationDate, dateCreatedForm); }

DownloadRowKey rowKey(const DeviceFile& file, const std::string& serial) {
    return {instrumentPath(file), serial, createdText(file)};
}

std::string startDownloadRow(const std::filesystem::path& db_path, const DownloadRowKey& key, const char* status,
                             const NewDownloadRow& fresh) {
    Database db = openCatalogue(db_path);
    // Takes the write lock before the lookup. Otherwise two starts for one key could both find no
    // row and both insert.
    Transaction transaction(db, TransactionKind::immediate);
    std::string copy;
    if (const auto row = rowOf(db, key)) {
        // Only status and size change; the completion time of an earlier download stays until the
        // new one finishes.
        run(db, "UPDATE file SET status = ?, onDeviceSize = ? WHERE id = ?", {status, fresh.onDeviceSize, *row->id});
        copy = row->afdPath;
    } else {
        run(db,
            "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, onDeviceSize, status, "
            "afdPath, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {key.onDevicePath, key.date_created, key.device_serial, fresh.deviceType, fresh.onDeviceSize, status,
             fresh.afdPath, nullptr, fresh.fileAddressOnDevice, 0});
        copy = fresh.afdPath;
    }
    transaction.commit();
    return copy;
}

File readDownloadRow(const std::filesystem::path& db_path, const DownloadRowKey& key) {
    Database db = openCatalogue(db_path);
    return existingRowOf(db, key);
}

File finishDownloadRow(const std::filesystem::path& db_path, const DownloadRowKey& key, bool mirrored,
                       const std::function<void(const File&)>& completeCopy) {
    Database db = openCatalogue(db_path);
    Transaction transaction(db, TransactionKind::immediate);
    File row = existingRowOf(db, key);
    // Runs while the write lock is held, so the callback must not write to the catalogue through
    // another connection: that would wait for this transaction. If it throws, none of the updates
    // below has run.
    completeCopy(row);
    // Taken once, so the stored time and the returned row agree.
    const DateTime now = nowLocal();
    const std::string status = row.status == FileStatus::Current ? FileStatus::Current : FileStatus::Downloaded;
    run(db, "UPDATE file SET status = ?, dateDownloaded = ? WHERE id = ?",
        {status, formatDateTime(now, dateDownloadedForm), *row.id});
    row.status = status;
    row.dateDownloaded = now;
    // Requests hold no creation time, so every request for this path goes, whichever version of
    // the file was meant.
    run(db, "DELETE FROM userRequestedFile WHERE device_serial = ? AND path = ?", {key.device_serial, key.onDevicePath});
    // A mirrored file moves the pass window on in the same commit: one disk
    // flush less per file.
    if (mirrored) {
        // Only an existing syncdate row is changed. The year-first form lets MirroringPass compare
        // these dates as text.
        run(db, "UPDATE syncdate SET lastAutoFileDownloadedDate = ? WHERE device_serial = ?",
            {key.date_created, key.device_serial});
    }
    transaction.commit();
    return row;
}

}  // namespace quorral
