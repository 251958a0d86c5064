/*
 * Creates the catalogue's tables and turns typed queries into File records. A caller opens a
 * connection with openCatalogue and passes it to the query helpers, which bind their values
 * through one shared routine before stepping the statement. The file queries put FILE_COLUMNS in
 * front of the caller's tail, so that File::fromRow can read by position. init_database has to run
 * before the other queries, since opening a connection creates no tables.
 */
#include "autoFileDownload/db.h"

namespace quorral {

namespace {

// afdPath is unique, so two rows can't claim the same local copy and an insert with a taken path
// fails. Serial, path and creation time carry no such constraint: startDownloadRow looks for a row
// before it inserts one.
constexpr const char* createFile =
    "CREATE TABLE IF NOT EXISTS file (id INTEGER PRIMARY KEY AUTOINCREMENT, onDevicePath TEXT NOT NULL, "
    "date_created TEXT NOT NULL, device_serial TEXT NOT NULL, deviceType TEXT NOT NULL, "
    "afdPath TEXT UNIQUE NOT NULL, onDeviceSize INTEGER NOT NULL, status TEXT NOT NULL, dateDownloaded TEXT, "
    "fileAddressOnDevice INTEGER NOT NULL, fileDiskOnDevice INTEGER NOT NULL)";
// The unique serial allows one row per instrument.
constexpr const char* createSyncdate =
    "CREATE TABLE IF NOT EXISTS syncdate (id INTEGER PRIMARY KEY AUTOINCREMENT, device_serial TEXT NOT NULL UNIQUE, "
    "lastSyncDate TEXT, lastAutoFileDownloadedDate TEXT)";
// Nothing here is unique, so the same path can be requested several times; finishDownloadRow
// deletes by serial and path and so clears all of them.
constexpr const char* createUserRequested =
    "CREATE TABLE IF NOT EXISTS userRequestedFile (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "device_serial TEXT NOT NULL, path TEXT NOT NULL)";
// The lookups of one instrument's file by serial, path and creation time
// (several per mirrored file), and of one instrument's rows (every pass):
// without it each reads the whole table.
constexpr const char* createFileIndexes[] = {
    "CREATE INDEX IF NOT EXISTS file_by_instrument_path ON file (device_serial, onDevicePath, date_created)",
};

// Binds by position, so the values must stand in the order of the question marks.
Statement prepared(Database& db, std::string_view sql, const std::vector<Bound>& values) {
    Statement statement = db.prepare(sql);
    // SQLite counts parameters from 1, while result columns count from 0.
    int index = 1;
    for (const auto& value : values) {
        // Tests whether a value is present, not what it is: 0 is bound as the number 0 and an
        // empty string as text. NULL is bound only when neither member is set, as for nullptr.
        if (value.text) {
            statement.bindText(index, *value.text);
        } else if (value.number) {
            statement.bindInt64(index, *value.number);
        } else {
            statement.bindNull(index);
        }
        ++index;
    }
    return statement;
}

std::string columnTextOrEmpty(const Statement& row, int column) {
    return row.columnIsNull(column) ? std::string() : row.columnText(column);
}

}  // namespace

// The numbers 0 to 10 are the positions in FILE_COLUMNS. A column added or moved there must be
// changed here too, or values land in the wrong fields.
File File::fromRow(const Statement& row) {
    File file;
    file.id = row.columnInt64(0);
    file.onDevicePath = columnTextOrEmpty(row, 1);
    file.date_created = columnTextOrEmpty(row, 2);
    file.device_serial = columnTextOrEmpty(row, 3);
    file.deviceType = columnTextOrEmpty(row, 4);
    file.afdPath = columnTextOrEmpty(row, 5);
    file.onDeviceSize = row.columnInt64(6);
    file.status = columnTextOrEmpty(row, 7);
    // The column is NULL from the insert until the download is finished; the field then stays
    // unset.
    if (!row.columnIsNull(8)) file.dateDownloaded = parseDateTime(row.columnText(8), dateDownloadedForm);
    file.fileAddressOnDevice = row.columnInt64(9);
    file.fileDiskOnDevice = row.columnInt64(10);
    return file;
}

Json File::toJson() const {
    Json record = Json::object();
    record["id"] = orNull(id);
    record["onDevicePath"] = onDevicePath;
    record["date_created"] = date_created;
    record["device_serial"] = device_serial;
    record["deviceType"] = deviceType;
    record["afdPath"] = afdPath;
    record["onDeviceSize"] = onDeviceSize;
    record["status"] = status;
    // An unfinished file is written as null, which fromJson reads back as no date.
    record["dateDownloaded"] = dateDownloaded ? Json(formatDateTime(*dateDownloaded, dateDownloadedForm)) : Json();
    record["fileAddressOnDevice"] = fileAddressOnDevice;
    record["fileDiskOnDevice"] = fileDiskOnDevice;
    return record;
}

File File::fromJson(const Json& record) {
    File file;
    // toJson writes null for a record without an id, hence the type check before the read.
    if (record.contains("id") && record["id"].is_number_integer()) file.id = record["id"].get<std::int64_t>();
    file.onDevicePath = record.value("onDevicePath", "");
    file.date_created = record.value("date_created", "");
    file.device_serial = record.value("device_serial", "");
    file.deviceType = record.value("deviceType", "");
    file.afdPath = record.value("afdPath", "");
    // The LL matters: the default's type decides the type read, and a plain 0 would read an int,
    // too small for a size such as 3000000000.
    file.onDeviceSize = record.value("onDeviceSize", 0LL);
    // A record without a status counts as failed, the same default as a new File.
    file.status = record.value("status", std::string(FileStatus::Failed));
    if (record.contains("dateDownloaded") && record["dateDownloaded"].is_string()) {
        file.dateDownloaded = parseDateTime(record["dateDownloaded"].get<std::string>(), dateDownloadedForm);
    }
    file.fileAddressOnDevice = record.value("fileAddressOnDevice", 0LL);
    file.fileDiskOnDevice = record.value("fileDiskOnDevice", 0LL);
    return file;
}

void init_database(const std::filesystem::path& db_path) {
    Database db = openCatalogue(db_path);
    // One transaction for all tables and indexes: if a statement throws, commit is not reached and
    // no partial schema is committed.
    Transaction transaction(db);
    // The tables come before the indexes, because an index can only be made on an existing table.
    db.exec(createFile);
    db.exec(createSyncdate);
    db.exec(createUserRequested);
    // Catalogues made before the indexes get them here.
    for (const char* index : createFileIndexes) db.exec(index);
    transaction.commit();
}

Database openCatalogue(const std::filesystem::path& db_path) {
    // The connection belongs to one operation in one thread: SQLite takes
    // no lock of its own on each call.
    return Database(db_path, OpenMode::readWriteCreate, std::chrono::seconds(5), ConnectionUse::oneThread);
}

void run(Database& db, std::string_view sql, const std::vector<Bound>& values) {
    Statement statement = prepared(db, sql, values);
    // An SQLite statement does its work when stepped, not when prepared; rows it might yield are
    // dropped.
    while (statement.step()) {
    }
}

std::vector<File> selectFiles(Database& db, std::string_view tail, const std::vector<Bound>& values) {
    // FILE_COLUMNS ends without a space, so the tail must begin with one, as in " FROM file WHERE
    // ...".
    Statement statement = prepared(db, std::string("SELECT ") + FILE_COLUMNS + std::string(tail), values);
    std::vector<File> files;
    while (statement.step()) files.push_back(File::fromRow(statement));
    return files;
}

std::optional<File> selectFirstFile(Database& db, std::string_view tail, const std::vector<Bound>& values) {
    Statement statement = prepared(db, std::string("SELECT ") + FILE_COLUMNS + std::string(tail), values);
    // Steps once only. When several rows match, the tail's ORDER BY has to decide which comes
    // first.
    if (!statement.step()) return std::nullopt;
    return File::fromRow(statement);
}

std::optional<std::string> selectText(Database& db, std::string_view sql, const std::vector<Bound>& values) {
    Statement statement = prepared(db, sql, values);
    // A missing row and a NULL give the same result, but an empty text is returned as a value.
    if (!statement.step() || statement.columnIsNull(0)) return std::nullopt;
    return statement.columnText(0);
}

std::string completionTimeNow() { return formatDateTime(nowLocal(), dateDownloadedForm); }

}  // namespace quorral
