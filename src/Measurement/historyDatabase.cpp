#include "Measurement/historyDatabase.h"

#include "Measurement/writeAheadLog.h"
#include "logger.h"
#include "common/movedAside.h"

#include <sqlite3.h>

#include <chrono>
#include <utility>

namespace quorral {

namespace {

namespace fs = std::filesystem;

const std::string createSql =
    "CREATE TABLE IF NOT EXISTS buffer (\n"
    "                serial TEXT,\n"
    "                timestamp REAL,\n"
    "                value BLOB\n"
    "            )";
constexpr std::string_view selectSql = "SELECT serial, timestamp, value FROM buffer ORDER BY timestamp";
constexpr std::string_view insertSql = "INSERT INTO buffer (serial, timestamp, value) VALUES (?, ?, ?)";
constexpr std::string_view deleteSql = "DELETE FROM buffer WHERE timestamp < ?";

fs::path withSuffix(const fs::path& file, const std::string& suffix) {
    return fs::path(file.string() + suffix);
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

HistoryDatabase::HistoryDatabase(fs::path file) : file_(std::move(file)) {
    try {
        open();
    } catch (const SqliteError& e) {
        if (!isDamage(e)) throw;
        replaceDamaged(e);
    }
}

HistoryDatabase::~HistoryDatabase() = default;

bool HistoryDatabase::isCorruption(const SqliteError& e) {
    return e.code() == SQLITE_CORRUPT || e.code() == SQLITE_NOTADB;
}

bool HistoryDatabase::isDamage(const SqliteError& e) {
    switch (e.code()) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
        case SQLITE_ERROR:  // our fixed statements fail so only on a table of another form
            return true;
        default:
            return false;
    }
}

void HistoryDatabase::open() {
    insert_.reset();
    db_.reset();
    const fs::path wal = withSuffix(file_, "-wal");
    if (const auto damage = checkWriteAheadLog(wal)) {
        logger().error("The write-ahead log " + wal.string() + " of the history file is damaged (" + damage->problem +
                       "): what it holds after its first " + std::to_string(damage->goodFrames) +
                       " pages is lost");
    }
    auto db = std::make_unique<Database>(file_);
    db->exec(createSql);
    // A table "buffer" of another form fails here, before anything is changed.
    db->prepare(selectSql);
    // Every entry is a commit of its own, about one a second per instrument.
    // With a write-ahead log and NORMAL synchronisation a commit costs no
    // disk flush (flushes come with the checkpoints), where the rollback
    // journal flushes several times per commit and cannot keep up with a
    // hundred instruments on a slow disk. A power cut may lose the last
    // commits; the file stays whole.
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("PRAGMA synchronous=NORMAL");
    // The start-up read sorts every row by time stamp (the table has no
    // index): sorting in memory on worker threads rather than through
    // temporary files on one thread is what brings the API up quickly.
    db->exec("PRAGMA temp_store=MEMORY");
    db->exec("PRAGMA threads=4");
    db_ = std::move(db);
}

void HistoryDatabase::replaceDamaged(const SqliteError& cause) {
    insert_.reset();
    db_.reset();
    const fs::path target = moveAside(file_, databaseCompanions);
    logger().error("The history file " + file_.string() + " is damaged (" + cause.what() + "); moved it to " +
                   target.string() + " and started an empty one");
    open();
}

bool HistoryDatabase::load(const RowSink& sink) {
    try {
        Statement select = db_->prepare(selectSql);
        while (select.step()) {
            const auto value = select.columnBlob(2);
            sink(select.columnText(0), select.columnDouble(1),
                 std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
        }
        return true;
    } catch (const SqliteError& e) {
        if (!isDamage(e)) throw;
        replaceDamaged(e);
        return false;
    }
}

Statement& HistoryDatabase::insertStatement() {
    if (!insert_) insert_.emplace(db_->prepare(insertSql));
    insert_->reset();
    insert_->clearBindings();
    return *insert_;
}

void HistoryDatabase::insert(const std::string& serial, double timestamp, std::string_view value) {
    Statement& s = insertStatement();
    s.bindText(1, serial);
    s.bindDouble(2, timestamp);
    s.bindBlob(3, bytesOf(value));
    s.step();
    s.reset();
}

void HistoryDatabase::insert(std::span<const Row> rows) {
    Transaction transaction(*db_, TransactionKind::immediate);
    for (const auto& row : rows) insert(row.serial, row.timestamp, row.value);
    transaction.commit();
}

void HistoryDatabase::deleteBefore(double limit) {
    Statement s = db_->prepare(deleteSql);
    s.bindDouble(1, limit);
    s.step();
}

}  // namespace quorral
