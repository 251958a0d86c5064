/*
 * Exercises the SQLite wrapper against real database files in a temporary folder made for each
 * test. A Database prepares Statements, which are bound, stepped (true for a row, false at the
 * end) and reset before they run again. A Transaction commits on request and otherwise rolls back
 * when it goes out of scope. Failures arrive as SqliteError, whose codes and messages are compared
 * with SQLite's own.
 */
#include "common/sqliteDb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace quorral;
namespace fs = std::filesystem;

namespace {

// A test's own connections are locals of its body, so they are closed before TearDown removes the
// folder.
class SqliteDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quorral-sqlite-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs a writable buffer, and pattern
        // afterwards holds the real folder name.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ / "test.db";
    }
    void TearDown() override {
        // The error_code form of remove_all does not throw when a file cannot be deleted, so
        // cleanup does not fail a test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::int64_t countRows(Database& db, const char* table) {
        // A table name cannot be a bound parameter in SQL, hence the concatenation. count(*)
        // yields one row even for an empty table, so step() must return true.
        Statement count = db.prepare(std::string("SELECT count(*) FROM ") + table);
        EXPECT_TRUE(count.step());
        return count.columnInt64(0);
    }

    fs::path dir_;
    fs::path path_;
};

// Expects body to throw SqliteError and returns it.
template <typename Body>
std::optional<SqliteError> caught(Body body) {
    // Other exception types pass through and fail the test. The error is returned by value, so it
    // outlives the handler; nullopt means that nothing was thrown.
    try {
        body();
    } catch (const SqliteError& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace

TEST_F(SqliteDbTest, EveryTypeRoundTripsThroughBoundParameters) {
    Database db(path_);
    // Column v has no declared type, so SQLite keeps each value in the type it was bound with. A
    // declared type could convert it and spoil the columnType checks.
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");

    // The length is given because the literal has a NUL inside; without it the string would end
    // after "a". The last two bytes are one UTF-8 character.
    const std::string textWithNul("a\0b\xc3\xa9", 5);
    const std::vector<std::uint8_t> blobWithNul{0x00, 0xff, 0x00, 0x7f};
    Statement insert = db.prepare("INSERT INTO t (v) VALUES (?)");
    // One statement serves all the inserts. An INSERT returns no row, so step() is false, and
    // reset() must follow because SQLite refuses new bindings on a statement that has not been
    // reset.
    const auto add = [&](auto bind) {
        bind(insert);
        EXPECT_FALSE(insert.step());
        insert.reset();
        return db.lastInsertRowid();
    };
    const auto nullRow = add([](Statement& s) { s.bindNull(1); });
    const auto bigRow = add([](Statement& s) { s.bindInt64(1, std::numeric_limits<std::int64_t>::min()); });
    const auto doubleRow = add([](Statement& s) { s.bindDouble(1, -2.5e-300); });
    const auto textRow = add([&](Statement& s) { s.bindText(1, textWithNul); });
    // A default string_view has a null data pointer, which SQLite's own bind call takes as NULL.
    // The wrapper has to store empty text instead; the empty blob below raises the same question.
    const auto emptyTextRow = add([](Statement& s) { s.bindText(1, std::string_view()); });
    const auto blobRow = add([&](Statement& s) { s.bindBlob(1, blobWithNul); });
    const auto emptyBlobRow = add([](Statement& s) { s.bindBlob(1, {}); });
    // The table is new and id is its integer primary key, so seven inserts number the rows 1 to 7.
    EXPECT_EQ(emptyBlobRow, 7);

    Statement select = db.prepare("SELECT v FROM t WHERE id = ?");
    const auto read = [&](std::int64_t id) {
        // The statement still stands on the row of the previous read, so it is reset before the
        // next id is bound.
        select.reset();
        select.bindInt64(1, id);
        EXPECT_TRUE(select.step());
    };
    read(nullRow);
    EXPECT_EQ(select.columnType(0), ColumnType::null);
    EXPECT_TRUE(select.columnIsNull(0));
    read(bigRow);
    EXPECT_EQ(select.columnType(0), ColumnType::integer);
    EXPECT_EQ(select.columnInt64(0), std::numeric_limits<std::int64_t>::min());
    read(doubleRow);
    EXPECT_EQ(select.columnType(0), ColumnType::floating);
    EXPECT_EQ(select.columnDouble(0), -2.5e-300);
    read(textRow);
    EXPECT_EQ(select.columnType(0), ColumnType::text);
    EXPECT_EQ(select.columnText(0), textWithNul);
    read(emptyTextRow);
    EXPECT_EQ(select.columnType(0), ColumnType::text);  // empty, not NULL
    EXPECT_EQ(select.columnText(0), "");
    read(blobRow);
    EXPECT_EQ(select.columnType(0), ColumnType::blob);
    EXPECT_EQ(select.columnBlob(0), blobWithNul);
    read(emptyBlobRow);
    EXPECT_EQ(select.columnType(0), ColumnType::blob);  // empty, not NULL
    EXPECT_TRUE(select.columnBlob(0).empty());
    // An id matches at most one row, so the second step reports the end.
    EXPECT_FALSE(select.step());

    // A bound value stays bound across reset() until the bindings are cleared.
    select.reset();
    EXPECT_TRUE(select.step());
    EXPECT_TRUE(select.columnBlob(0).empty());
    select.reset();
    select.clearBindings();
    // A cleared parameter counts as NULL, and "id = NULL" is true for no row.
    EXPECT_FALSE(select.step());
}

TEST_F(SqliteDbTest, BoundTextIsNeverReadAsSql) {
    Database db(path_);
    db.exec("CREATE TABLE t (name TEXT)");
    Statement insert = db.prepare("INSERT INTO t (name) VALUES (?)");
    insert.bindText(1, "x'); DROP TABLE t; --");
    insert.step();
    // Had the text run as SQL, the table would be gone and this count would throw instead of
    // giving 1.
    EXPECT_EQ(countRows(db, "t"), 1);
}

TEST_F(SqliteDbTest, StepWalksRowsInOrderAndCountsChanges) {
    Database db(path_);
    // exec runs several statements from one string, which prepare refuses.
    db.exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (3), (1), (2);");
    Statement select = db.prepare("SELECT n, n * 10 FROM t ORDER BY n");
    EXPECT_EQ(select.columnCount(), 2);
    std::vector<std::int64_t> seen;
    while (select.step()) seen.push_back(select.columnInt64(1));
    EXPECT_EQ(seen, (std::vector<std::int64_t>{10, 20, 30}));

    Statement update = db.prepare("UPDATE t SET n = n + 1 WHERE n >= ?");
    update.bindInt64(1, 2);
    update.step();
    // Of 1, 2 and 3 two values are at least 2, so two rows change.
    EXPECT_EQ(db.changes(), 2);
}

TEST_F(SqliteDbTest, CommittedTransactionPersistsAcrossReopen) {
    {
        // At the end of the block the transaction goes first and the connection after it, so the
        // reopened database can only see what reached the file.
        Database db(path_);
        db.exec("CREATE TABLE t (n INTEGER)");
        Transaction transaction(db, TransactionKind::immediate);
        EXPECT_TRUE(db.inTransaction());
        db.exec("INSERT INTO t VALUES (1)");
        transaction.commit();
        EXPECT_FALSE(db.inTransaction());
    }
    Database reopened(path_, OpenMode::readOnly);
    EXPECT_EQ(countRows(reopened, "t"), 1);
}

TEST_F(SqliteDbTest, TransactionRollsBackWhenLeftByAnException) {
    Database db(path_);
    db.exec("CREATE TABLE t (n INTEGER)");
    // The transaction is destroyed while the exception leaves the inner block, so the rollback is
    // done before the checks below run.
    EXPECT_THROW(
        {
            Transaction transaction(db);
            db.exec("INSERT INTO t VALUES (1)");
            throw std::runtime_error("failure in the middle");
        },
        std::runtime_error);
    EXPECT_FALSE(db.inTransaction());
    EXPECT_EQ(countRows(db, "t"), 0);

    {
        Transaction transaction(db);
        db.exec("INSERT INTO t VALUES (2)");
        transaction.rollback();
        // After an explicit rollback there is nothing left to commit, and the call says so by
        // throwing. Leaving the scope afterwards must still work.
        EXPECT_THROW(transaction.commit(), SqliteError);
    }
    EXPECT_EQ(countRows(db, "t"), 0);
}

TEST_F(SqliteDbTest, FailuresCarrySqliteMessageAndCode) {
    Database db(path_);
    db.exec("CREATE TABLE t (name TEXT UNIQUE NOT NULL)");

    // SQLite compiles the text in prepare, so a syntax error shows there and not at the first
    // step.
    auto error = caught([&] { db.prepare("SELEC name FROM t"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), SQLITE_ERROR);
    EXPECT_STREQ(error->what(), "near \"SELEC\": syntax error");

    error = caught([&] { db.exec("INSERT INTO missing VALUES (1)"); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "no such table: missing");

    db.exec("INSERT INTO t VALUES ('a')");
    Statement insert = db.prepare("INSERT INTO t (name) VALUES (?)");
    insert.bindText(1, "a");
    error = caught([&] { insert.step(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), SQLITE_CONSTRAINT);
    // The extended code names the kind of constraint, while code() gives the general class shared
    // with the NOT NULL failure below.
    EXPECT_EQ(error->extendedCode(), SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_STREQ(error->what(), "UNIQUE constraint failed: t.name");

    // SQLite's reset reports the error of the failed step once more; the wrapper's reset() must
    // not throw for it, or the statement could not be used again here.
    insert.reset();
    insert.bindNull(1);
    error = caught([&] { insert.step(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->extendedCode(), SQLITE_CONSTRAINT_NOTNULL);

    insert.reset();
    // Parameters are numbered from 1 and this statement has one, so 2 is out of range. Columns
    // count from 0.
    error = caught([&] { insert.bindInt64(2, 1); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), SQLITE_RANGE);

    // prepare takes exactly one statement: a second one or blank text throws, while white space
    // after the semicolon is accepted.
    EXPECT_THROW(db.prepare("SELECT 1; SELECT 2"), SqliteError);
    EXPECT_THROW(db.prepare("  "), SqliteError);
    EXPECT_NO_THROW(db.prepare("SELECT 1;  \n"));
}

TEST_F(SqliteDbTest, OpenModes) {
    EXPECT_THROW(Database(path_, OpenMode::readWrite), SqliteError);  // missing, not created
    EXPECT_FALSE(fs::exists(path_));
    // Even the creating mode makes just the file, not a folder missing on the way to it.
    EXPECT_THROW(Database(dir_ / "no-such-folder" / "x.db"), SqliteError);
    {
        Database created(path_);
        created.exec("CREATE TABLE t (n INTEGER)");
    }
    Database readOnly(path_, OpenMode::readOnly);
    auto error = caught([&] { readOnly.exec("INSERT INTO t VALUES (1)"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), SQLITE_READONLY);
}

TEST_F(SqliteDbTest, LockHeldByAnotherConnectionGivesBusy) {
    Database holder(path_);
    holder.exec("CREATE TABLE t (n INTEGER)");
    Transaction held(holder, TransactionKind::immediate);

    // An immediate transaction takes the write lock when it begins, so the second one fails at
    // once. The wait is zero because the holder lives in this same thread and could not let go
    // meanwhile.
    Database other(path_, OpenMode::readWriteCreate, std::chrono::milliseconds(0));
    auto error = caught([&] { Transaction blocked(other, TransactionKind::immediate); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), SQLITE_BUSY);

    held.commit();
    Transaction now(other, TransactionKind::immediate);
    now.commit();
}

TEST_F(SqliteDbTest, MovedObjectsKeepWorkingAndLeaveEmptyShells) {
    Database first(path_);
    Database db(std::move(first));
    db.exec("CREATE TABLE t (n INTEGER)");
    // A moved-from Database must answer with an exception, not hand a dead connection to SQLite.
    // The moved-from statement below is held to the same rule.
    EXPECT_THROW(first.exec("SELECT 1"), SqliteError);  // NOLINT(bugprone-use-after-move)

    Statement original = db.prepare("INSERT INTO t VALUES (?)");
    Statement moved = std::move(original);
    moved.bindInt64(1, 5);
    moved.step();
    EXPECT_THROW(original.step(), SqliteError);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(countRows(db, "t"), 1);

    // Destroying the connection before a statement of it releases both
    // (the leak checker watches this).
    Statement late = db.prepare("SELECT n FROM t");
    { Database gone = std::move(db); }
    EXPECT_THROW(db.exec("SELECT 1"), SqliteError);  // NOLINT(bugprone-use-after-move)
}
