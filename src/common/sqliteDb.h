#pragma once
// A thin owner of SQLite connections and prepared statements. Values reach
// SQL only as bound parameters; statement text is never built from them.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorral {

// A failure reported by SQLite: what() is SQLite's own message (for example
// "near \"SELEC\": syntax error" or "UNIQUE constraint failed: t.name").
class SqliteError : public std::runtime_error {
public:
    SqliteError(int extendedCode, const std::string& message);

    // SQLite's primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
    int code() const noexcept { return extendedCode_ & 0xff; }
    // The extended result code (SQLITE_CONSTRAINT_UNIQUE, ...).
    int extendedCode() const noexcept { return extendedCode_; }

private:
    int extendedCode_;
};

// The files SQLite keeps beside a database, by the suffixes of their names.
inline constexpr std::array<const char*, 3> databaseCompanions = {"-journal", "-wal", "-shm"};

enum class ColumnType { integer, floating, text, blob, null };

// One prepared statement. Parameters are numbered from 1, result columns
// from 0, as in SQLite. Finalized when destroyed; the database it came from
// must outlive it.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    void bindNull(int index);
    void bindInt64(int index, std::int64_t value);
    void bindDouble(int index, double value);
    void bindText(int index, std::string_view value);  // copied; may hold NUL characters
    void bindBlob(int index, std::span<const std::uint8_t> value);  // copied

    // Runs the statement to its next row: true while a row is there, false
    // once the statement is done.
    bool step();

    int columnCount() const;
    ColumnType columnType(int column) const;
    bool columnIsNull(int column) const;
    std::int64_t columnInt64(int column) const;
    double columnDouble(int column) const;
    std::string columnText(int column) const;  // all bytes, NUL characters included
    // The same bytes without a copy, valid until the statement steps, is
    // reset or reads the same column in another form.
    std::string_view columnTextView(int column) const;
    std::vector<std::uint8_t> columnBlob(int column) const;

    // Makes the statement ready to run again; bound values stay until
    // clearBindings().
    void reset();
    void clearBindings();

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3_stmt* handle() const;
    void check(int rc) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

enum class OpenMode { readWriteCreate, readWrite, readOnly };

// Who uses a connection: threads in turn (SQLite serializes every call), or
// one thread only (no lock is taken on each call).
enum class ConnectionUse { severalThreads, oneThread };

// One connection. A connection may be used from several threads (SQLite
// serializes the calls), but a statement and the error text of a failed call
// belong to the thread that uses them, so callers sharing one connection
// guard it with a lock of their own.
class Database {
public:
    // Opens the database file at path; readWriteCreate creates it when it is
    // missing. A call that finds the database locked by another connection
    // waits up to busyTimeout before it fails with SQLITE_BUSY.
    explicit Database(const std::filesystem::path& path, OpenMode mode = OpenMode::readWriteCreate,
                      std::chrono::milliseconds busyTimeout = std::chrono::seconds(5),
                      ConnectionUse use = ConnectionUse::severalThreads);
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    void setBusyTimeout(std::chrono::milliseconds timeout);

    // Runs statements that take no parameters (schema, BEGIN, COMMIT).
    void exec(const std::string& sql);

    // Compiles exactly one statement; text after it other than white space
    // is refused.
    Statement prepare(std::string_view sql);

    std::int64_t lastInsertRowid() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // Whether a transaction is open.
    bool inTransaction() const;

private:
    sqlite3* handle() const;

    sqlite3* db_ = nullptr;
};

enum class TransactionKind { deferred, immediate };

// A transaction for the life of the object: begun in the constructor, rolled
// back in the destructor unless commit() succeeded.
class Transaction {
public:
    explicit Transaction(Database& db, TransactionKind kind = TransactionKind::deferred);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    void commit();
    void rollback();

private:
    Database& db_;
    bool open_ = true;
};

}  // namespace quorral
