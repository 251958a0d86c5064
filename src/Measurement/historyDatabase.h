#pragma once
// The file buffer.db of the recent-values store: one table "buffer" of
// (serial TEXT, timestamp REAL, value BLOB), one row per history entry,
// without key or index. Rows are inserted and deleted, never updated.
//
// Not thread-safe: its owner guards it with a lock of its own.
#include "common/sqliteDb.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

class HistoryDatabase {
public:
    struct Row {
        std::string serial;
        double timestamp = 0;
        std::string value;  // the stored entry, as encodeEntry gives it
    };

    // One row as the load hands it over; value points into SQLite's buffer
    // and is valid during the call only.
    using RowSink = std::function<void(const std::string& serial, double timestamp, std::string_view value)>;

    // Opens file (created when missing) and creates the table when it is not
    // there. Damage in the write-ahead log beside it, whose rows SQLite drops
    // silently, is logged. A file that is damaged (not a database, corrupt, or holding a
    // table "buffer" of another form) is moved aside with an error line and a
    // fresh one is made. Other failures (no access, disk full, locked) throw.
    explicit HistoryDatabase(std::filesystem::path file);
    ~HistoryDatabase();
    HistoryDatabase(const HistoryDatabase&) = delete;
    HistoryDatabase& operator=(const HistoryDatabase&) = delete;

    // Hands every row to sink, by ascending time stamp. When the file turns
    // out to be damaged while it is read, it is replaced as in the
    // constructor and false is returned: the rows handed over so far are to
    // be dropped. Other failures throw.
    bool load(const RowSink& sink);

    // One row in a transaction of its own.
    void insert(const std::string& serial, double timestamp, std::string_view value);
    // All rows in one transaction: all of them or none. The rows are only
    // read: a refused insert leaves them as they were, to be tried again.
    void insert(std::span<const Row> rows);
    // Deletes the rows with a time stamp before limit.
    void deleteBefore(double limit);

    const std::filesystem::path& file() const { return file_; }

    // Whether a failure means the file is damaged rather than out of reach.
    static bool isDamage(const SqliteError& e);
    // Whether a failure of a write or delete means the file is damaged.
    static bool isCorruption(const SqliteError& e);

    // Moves the damaged file aside with an error line and makes a fresh one.
    void replaceDamaged(const SqliteError& cause);

private:
    void open();
    Statement& insertStatement();

    std::filesystem::path file_;
    std::unique_ptr<Database> db_;
    std::optional<Statement> insert_;
};

}  // namespace quorral
