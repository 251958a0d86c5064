/*
 * Keeps the download catalogue, an SQLite database, and the state of the store around it: open or
 * not, why not, and which instruments wait for it. open() prepares the folder and the database;
 * retryUntilOpen repeats it on a thread and passes the waiting instruments to its callback. mutex_
 * guards only that state. Methods that read or change rows open a connection of their own, and row
 * changes run in immediate transactions, so concurrent writers take turns. The row methods do not
 * check that the store is open; require() and admit() do.
 */
#include "autoFileDownload/storeCatalogue.h"

#include "Device/Disconnected.h"
#include "autoFileDownload/downloadRows.h"
#include "autoFileDownload/storePath.h"
#include "logger.h"
#include "common/movedAside.h"
#include "common/requestException.h"
#include "common/stoppableSleep.h"
#include "common/threadName.h"
#include "common/dateTime.h"

#include <sqlite3.h>

namespace quorral {

namespace fs = std::filesystem;

namespace {
const LogType afdLog{"afd"};
}  // namespace

StoreCatalogue::StoreCatalogue(fs::path root, fs::path db_path, std::chrono::milliseconds retry)
    : root(std::move(root)), db_path(std::move(db_path)), retry_(retry) {}

StoreCatalogue::~StoreCatalogue() { stopRetrying(); }

// The thread uses this object, so it must have ended before the members go. The callback given to
// retryUntilOpen must not call this, as it runs on the very thread joined here.
void StoreCatalogue::stopRetrying() {
    retrying_.request_stop();
    if (retrying_.joinable()) retrying_.join();
}

std::optional<StoreCatalogue::WaitingList> StoreCatalogue::open(bool sayWhy) {
    try {
        fs::create_directories(root);
        prepare();
    } catch (const std::exception& e) {
        // A full or read-only disk, no access: the gateway runs on without
        // automatic download.
        std::lock_guard lock(mutex_);
        // Kept even when nothing is logged, so that require() names the latest cause.
        problem_ = failureText(e);
        if (sayWhy) {
            logger().error("The local store (catalogue " + db_path.string() + ", folder " + root.string() +
                           ") cannot be opened: " + problem_ + "; automatic download is paused and the store "
                           "is tried again every " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(retry_).count()) + " s");
        }
        return std::nullopt;
    }
    // open_ is set and the waiting list taken under one lock: an instrument reaching admit() is
    // either in the returned list or told that the store is open, so none is lost in between.
    std::lock_guard lock(mutex_);
    open_ = true;
    problem_.clear();
    return std::move(waiting_);
}

void StoreCatalogue::retryUntilOpen(std::function<void(const WaitingList&)> opened) {
    retrying_ = std::jthread([this, opened = std::move(opened)](std::stop_token stop) {
        nameThisThread("afd-store");
        // The first retry comes after a full pause, and the thread ends after one success. An
        // empty waiting list is a success too; only a failure gives nullopt.
        while (sleepUnlessStopped(stop, retry_)) {
            const auto waiting = open(false);
            if (!waiting) continue;
            logger().info(afdLog, "The local store (catalogue " + db_path.string() +
                                      ") is open; automatic download resumes");
            opened(*waiting);
            return;
        }
    });
}

bool StoreCatalogue::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void StoreCatalogue::require() const {
    std::lock_guard lock(mutex_);
    if (!open_) {
        throw requestException("Automatic download is paused: the local store cannot be opened (" + problem_ + ")");
    }
}

// False means the instrument has to wait. A serial handed in again replaces its earlier entry, so
// it is passed on once, with the latest connection.
bool StoreCatalogue::admit(const std::string& serial, const std::string& name,
                           const std::shared_ptr<connectionHelper>& connection) {
    std::lock_guard lock(mutex_);
    if (open_) return true;
    // Registered once the catalogue opens.
    waiting_[serial] = Waiting{name, connection};
    return false;
}

void StoreCatalogue::prepare() {
    const auto startUp = [this] {
        init_database(db_path);
        Database db = openCatalogue(db_path);
        Transaction transaction(db, TransactionKind::immediate);
        // Rows still marked Downloading or Current were left by transfers that did not finish; as
        // Disconnected they wait for registerInstrument to set them back.
        run(db, "UPDATE file SET status = ? WHERE status = ? OR status = ?",
            {FileStatus::Disconnected, FileStatus::Downloading, FileStatus::Current});
        transaction.commit();
    };
    try {
        startUp();
        markMissingCopies();
    } catch (const SqliteError& e) {
        // Only damage leads to a new catalogue. A lock, a full disk or another error goes on to
        // open(), and the file stays in place for the next try.
        if (e.code() != SQLITE_CORRUPT && e.code() != SQLITE_NOTADB) throw;
        fs::path target;
        try {
            // The Database objects of startUp and markMissingCopies were destroyed as the
            // exception left them, so they do not hold the file while it is moved.
            target = moveAside(db_path, databaseCompanions);
        } catch (const fs::filesystem_error& failed) {
            // The store cannot be opened then, and is tried again later.
            throw std::runtime_error("the catalogue is damaged (" + std::string(e.what()) +
                                     ") and cannot be moved aside: " + failed.what());
        }
        logger().error("The download catalogue " + db_path.string() + " is damaged (" + e.what() + "); moved it to " +
                       target.string() + " and started a new one");
        startUp();
        markMissingCopies();
    }
}

void StoreCatalogue::registerInstrument(const std::string& serial) {
    Database db = openCatalogue(db_path);
    Transaction transaction(db, TransactionKind::immediate);
    // Makes interrupted transfers pending again; a Current row that went through markDisconnected
    // comes back as Downloading.
    run(db, "UPDATE file SET status = ? WHERE device_serial = ? AND status = ?",
        {FileStatus::Downloading, serial, FileStatus::Disconnected});
    // recordPassEnd only updates, so the syncdate row has to exist from here on; both dates start
    // as null.
    if (!selectText(db, "SELECT id FROM syncdate WHERE device_serial = ?", {serial})) {
        run(db, "INSERT INTO syncdate (device_serial, lastSyncDate, lastAutoFileDownloadedDate) VALUES (?, ?, ?)",
            {serial, nullptr, nullptr});
    }
    transaction.commit();
}

void StoreCatalogue::markDisconnected(const std::string& serial) {
    Database db = openCatalogue(db_path);
    Transaction transaction(db, TransactionKind::immediate);
    run(db, "UPDATE file SET status = ? WHERE device_serial = ? AND (status = ? OR status = ?)",
        {FileStatus::Disconnected, serial, FileStatus::Downloading, FileStatus::Current});
    transaction.commit();
}

void StoreCatalogue::markFailed(const DeviceFile& file, const std::string& serial) {
    Database db = openCatalogue(db_path);
    Transaction transaction(db, TransactionKind::immediate);
    // The creation time is part of the match, so the failure of a newer file under the same path
    // leaves an earlier file's row alone. Without a matching row nothing changes.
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

void StoreCatalogue::recordPassEnd(const std::string& serial) {
    Database db = openCatalogue(db_path);
    Transaction transaction(db, TransactionKind::immediate);
    run(db, "UPDATE syncdate SET lastSyncDate = ? WHERE device_serial = ?", {isoDateTimeText(nowLocal()), serial});
    transaction.commit();
}

void StoreCatalogue::rememberRequested(const std::string& serial, const std::string& path) {
    Database db = openCatalogue(db_path);
    Transaction transaction(db, TransactionKind::immediate);
    // The look-up and the insert share one write transaction, so two threads asking for the same
    // file cannot both add it.
    if (!selectText(db, "SELECT id FROM userRequestedFile WHERE device_serial = ? AND path = ?", {serial, path})) {
        run(db, "INSERT INTO userRequestedFile (device_serial, path) VALUES (?, ?)", {serial, path});
    }
    transaction.commit();
}

std::vector<std::string> StoreCatalogue::requestedPaths(const std::string& serial) {
    Database db = openCatalogue(db_path);
    // Parameters count from 1 and columns from 0, so columnText(2) is the path.
    Statement rows = db.prepare("SELECT id, device_serial, path FROM userRequestedFile WHERE device_serial = ?");
    rows.bindText(1, serial);
    std::vector<std::string> paths;
    while (rows.step()) paths.push_back(rows.columnText(2));
    return paths;
}

std::optional<std::string> StoreCatalogue::lastMirrored(const std::string& serial) {
    Database db = openCatalogue(db_path);
    return selectText(db, "SELECT lastAutoFileDownloadedDate FROM syncdate WHERE device_serial = ?", {serial});
}

// Downloading and Current are included, so rows that registerInstrument has set back to
// Downloading are found as well.
std::vector<File> StoreCatalogue::unfinishedRows(const std::string& serial) {
    Database db = openCatalogue(db_path);
    return selectFiles(db,
                       " FROM file WHERE device_serial = ? AND (status = ? OR status = ? OR status = ? OR status = ?)",
                       {serial, FileStatus::Failed, FileStatus::Disconnected, FileStatus::Downloading,
                        FileStatus::Current});
}

// Deleted rows come with the complete ones: a file whose copy was removed is still known here,
// unlike in holds(), which counts Downloaded rows only.
std::vector<File> StoreCatalogue::heldRows(const std::string& serial) {
    Database db = openCatalogue(db_path);
    return selectFiles(db, " FROM file WHERE device_serial = ? AND (status = ? OR status = ?)",
                       {serial, FileStatus::Downloaded, FileStatus::Deleted});
}

bool StoreCatalogue::holds(const std::string& serial, const std::string& path) {
    Database db = openCatalogue(db_path);
    return !selectFiles(db, " FROM file WHERE status = ? AND device_serial = ? AND onDevicePath = ?",
                        {FileStatus::Downloaded, serial, path})
                .empty();
}

// Answers from the rows alone, without a look at the disk; nullopt when no Downloaded row matches.
std::optional<File> StoreCatalogue::newestCopy(const std::string& serial, const std::string& path) {
    Database db = openCatalogue(db_path);
    // The latest creation time, then the latest row.
    return selectFirstFile(db,
                           " FROM file WHERE status = ? AND device_serial = ? AND onDevicePath = ? ORDER BY "
                           "date_created DESC, id DESC",
                           {FileStatus::Downloaded, serial, path});
}

// Run by prepare() to catch copies that vanished while the catalogue still counted them as
// complete. The row becomes Deleted instead of being dropped, so heldRows still returns it.
void StoreCatalogue::markMissingCopies() {
    Database db = openCatalogue(db_path);
    Transaction transaction(db, TransactionKind::immediate);
    const auto stored = selectFiles(db, " FROM file WHERE status = ?", {FileStatus::Downloaded});
    for (const auto& file : stored) {
        if (!fs::exists(file.afdPath)) {
            run(db, "UPDATE file SET status = ? WHERE id = ?", {FileStatus::Deleted, *file.id});
        }
    }
    transaction.commit();
}

}  // namespace quorral
