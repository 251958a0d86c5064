/*
 * Wraps SQLite's C handles in owning objects and turns its error codes into SqliteError. A
 * Database opens the connection and prepares Statements; a Statement is bound, stepped and read
 * column by column, then reset to run again. A Transaction issues BEGIN when it is made and rolls
 * back in its destructor unless it was ended before; its Database must outlive it. Methods reach
 * SQLite through handle(), so using a moved-from object throws SQLITE_MISUSE instead of passing a
 * null pointer on.
 */
#include "common/sqliteDb.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace quorral {

namespace {

// The message SQLite holds for the failure rc on db, or the generic text of
// rc when the connection's last error is another one.
std::string errorText(sqlite3* db, int rc) {
    if (db != nullptr && sqlite3_extended_errcode(db) == rc) return sqlite3_errmsg(db);
    return sqlite3_errstr(rc);
}

[[noreturn]] void fail(sqlite3* db, int rc) {
    throw SqliteError(rc, errorText(db, rc));
}

bool onlyBlanks(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

}  // namespace

SqliteError::SqliteError(int extendedCode, const std::string& message)
    : std::runtime_error(message), extendedCode_(extendedCode) {}

// ---- Statement -----------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    // Without this test a self-move would finalize the statement and keep the dead pointer.
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);  // a no-op for a moved-from statement
}

sqlite3_stmt* Statement::handle() const {
    if (stmt_ == nullptr) throw SqliteError(SQLITE_MISUSE, "statement is finalized");
    return stmt_;
}

void Statement::check(int rc) const {
    if (rc != SQLITE_OK) fail(db_, rc);
}

// Parameter indexes count from 1, and one out of range throws. Binding also throws while the
// statement is in the middle of a run: reset() comes first.
void Statement::bindNull(int index) {
    check(sqlite3_bind_null(handle(), index));
}

void Statement::bindInt64(int index, std::int64_t value) {
    check(sqlite3_bind_int64(handle(), index, value));
}

void Statement::bindDouble(int index, double value) {
    check(sqlite3_bind_double(handle(), index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller's text need
// not outlive it.
void Statement::bindText(int index, std::string_view value) {
    // A null pointer would bind NULL: an empty text needs a real address.
    const char* data = value.data() != nullptr ? value.data() : "";
    check(sqlite3_bind_text64(handle(), index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bindBlob(int index, std::span<const std::uint8_t> value) {
    if (value.empty()) {
        check(sqlite3_bind_zeroblob(handle(), index, 0));  // an empty blob, not NULL
        return;
    }
    check(sqlite3_bind_blob64(handle(), index, value.data(), value.size(), SQLITE_TRANSIENT));
}

// True means a row is ready for the column methods, false that the statement has finished. A
// database still locked after the busy timeout throws like other errors.
bool Statement::step() {
    const int rc = sqlite3_step(handle());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc);
}

int Statement::columnCount() const {
    return sqlite3_column_count(handle());
}

// Ask for the type before reading the column in another form: after a conversion SQLite leaves the
// reported type undefined.
ColumnType Statement::columnType(int column) const {
    switch (sqlite3_column_type(handle(), column)) {
        case SQLITE_INTEGER: return ColumnType::integer;
        case SQLITE_FLOAT: return ColumnType::floating;
        case SQLITE_TEXT: return ColumnType::text;
        case SQLITE_BLOB: return ColumnType::blob;
        default: return ColumnType::null;
    }
}

bool Statement::columnIsNull(int column) const {
    return columnType(column) == ColumnType::null;
}

// SQLite converts silently: NULL reads as 0, so use columnIsNull where the difference matters.
std::int64_t Statement::columnInt64(int column) const {
    return sqlite3_column_int64(handle(), column);
}

double Statement::columnDouble(int column) const {
    return sqlite3_column_double(handle(), column);
}

std::string Statement::columnText(int column) const { return std::string(columnTextView(column)); }

// The view points into SQLite's memory and ends with the next step, reset or finalize, or a
// conversion of the same column; columnText copies instead. NULL gives an empty view.
std::string_view Statement::columnTextView(int column) const {
    // The pointer first, then the byte count of that form.
    const auto* text = sqlite3_column_text(handle(), column);
    const int size = sqlite3_column_bytes(stmt_, column);
    if (text == nullptr) return {};
    return {reinterpret_cast<const char*>(text), static_cast<size_t>(size)};
}

std::vector<std::uint8_t> Statement::columnBlob(int column) const {
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(handle(), column));
    const int size = sqlite3_column_bytes(stmt_, column);
    // SQLite gives a null pointer for an empty blob as well as for NULL; columnIsNull tells them
    // apart.
    if (blob == nullptr) return {};
    return std::vector<std::uint8_t>(blob, blob + size);
}

// The bound values survive a reset; clearBindings sets them back to NULL.
void Statement::reset() {
    // sqlite3_reset repeats the error of the last step; that error has been
    // reported by step() already.
    sqlite3_reset(handle());
}

void Statement::clearBindings() {
    check(sqlite3_clear_bindings(handle()));
}

// ---- Database ------------------------------------------------------------

Database::Database(const std::filesystem::path& path, OpenMode mode, std::chrono::milliseconds busyTimeout,
                   ConnectionUse use) {
    // Once, before SQLite starts: it keeps no memory statistics (nothing
    // here reads them), so its allocations take no process-wide lock.
    [[maybe_unused]] static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Without the mutex SQLite does no locking on the connection, so the caller must never use it
    // from two threads at once.
    int flags = use == ConnectionUse::oneThread ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;
    switch (mode) {
        case OpenMode::readWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
        // Without the create flag, opening a missing file fails.
        case OpenMode::readWrite: flags |= SQLITE_OPEN_READWRITE; break;
        case OpenMode::readOnly: flags |= SQLITE_OPEN_READONLY; break;
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // The message is copied first, because closing frees it.
        const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        throw SqliteError(code, message + ": " + path.string());
    }
    db_ = db;
    // From here on result codes are the extended ones, which errorText compares with the
    // connection's extended code.
    sqlite3_extended_result_codes(db_, 1);
    setBusyTimeout(busyTimeout);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Database::~Database() {
    // close_v2 waits for statements still open before it releases the
    // connection, so the order of destruction cannot leak it.
    sqlite3_close_v2(db_);
}

sqlite3* Database::handle() const {
    if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "database is closed");
    return db_;
}

void Database::setBusyTimeout(std::chrono::milliseconds timeout) {
    // A negative timeout becomes 0, which means no waiting, and 3000000000 ms is cut to 2147483647
    // to fit SQLite's int.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
    const int rc = sqlite3_busy_timeout(handle(), static_cast<int>(ms));
    if (rc != SQLITE_OK) fail(db_, rc);
}

// The text may hold several statements; when one fails, those before it have already run, and
// outside a transaction their changes stay.
void Database::exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(handle(), sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return;
    // Copied before sqlite3_free releases SQLite's own buffer.
    const std::string text = message != nullptr ? message : errorText(db_, rc);
    sqlite3_free(message);
    throw SqliteError(rc, text);
}

Statement Database::prepare(std::string_view sql) {
    if (sql.size() >= static_cast<size_t>(INT_MAX)) throw SqliteError(SQLITE_TOOBIG, "statement text too long");
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(handle(), sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) fail(db_, rc);
    // Owned at once, so the throws below finalize the statement.
    Statement statement(db_, stmt);
    // SQLite reports success with no statement for text that is empty or only a comment.
    if (stmt == nullptr) throw SqliteError(SQLITE_MISUSE, "no statement in the SQL text");
    // "SELECT 1;" with a line break after it passes; "SELECT 1; SELECT 2" leaves " SELECT 2" and
    // throws. A comment after the semicolon is refused too.
    if (!onlyBlanks(sql.substr(static_cast<size_t>(tail - sql.data())))) {
        throw SqliteError(SQLITE_MISUSE, "only one statement can be prepared at a time");
    }
    return statement;
}

std::int64_t Database::lastInsertRowid() const {
    return sqlite3_last_insert_rowid(handle());
}

std::int64_t Database::changes() const {
    return sqlite3_changes64(handle());
}

// SQLite leaves autocommit mode at BEGIN and returns to it when the transaction ends.
bool Database::inTransaction() const {
    return sqlite3_get_autocommit(handle()) == 0;
}

// ---- Transaction ---------------------------------------------------------

Transaction::Transaction(Database& db, TransactionKind kind) : db_(db) {
    // IMMEDIATE takes the write lock now, so a busy database shows here and not at the first
    // write. If BEGIN throws, the destructor does not run and nothing is rolled back.
    db_.exec(kind == TransactionKind::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
    if (!open_) return;
    try {
        // A failed statement may have ended the transaction already.
        if (db_.inTransaction()) db_.exec("ROLLBACK");
    } catch (...) {
        // Nothing more can be done while unwinding; the connection rolls the
        // transaction back when it closes.
    }
}

void Transaction::commit() {
    if (!open_) throw SqliteError(SQLITE_MISUSE, "transaction already ended");
    db_.exec("COMMIT");
    // Cleared only after COMMIT succeeds: when it fails, for example on a busy database, the
    // caller may try again or leave the rollback to the destructor.
    open_ = false;
}

void Transaction::rollback() {
    if (!open_) throw SqliteError(SQLITE_MISUSE, "transaction already ended");
    // Cleared first, so the destructor does not repeat a ROLLBACK that threw.
    open_ = false;
    db_.exec("ROLLBACK");
}

}  // namespace quorral
