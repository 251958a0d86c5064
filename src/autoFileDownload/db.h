#pragma once
// The download-store catalogue database.db: its three tables, the row
// record File with its column list FILE_COLUMNS, the state texts of
// FileStatus, and the way every operation reaches the file (a connection of
// its own with a 5 s busy time-out, values bound only).
#include "common/json.h"
#include "common/sqliteDb.h"
#include "common/dateTime.h"

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

namespace FileStatus {
inline constexpr const char* Downloaded = "downloaded";
inline constexpr const char* Deleted = "deleted";
inline constexpr const char* Downloading = "downloading";
inline constexpr const char* Current = "current";
inline constexpr const char* Skipped = "skipped";
inline constexpr const char* Failed = "failed";
inline constexpr const char* Disconnected = "disconnected";
}  // namespace FileStatus

inline constexpr const char* FILE_COLUMNS =
    "id, onDevicePath, date_created, device_serial, deviceType, afdPath, onDeviceSize, status, dateDownloaded, "
    "fileAddressOnDevice, fileDiskOnDevice";

// Completion times: always six fraction digits.
inline constexpr const char* dateDownloadedForm = "%Y-%m-%d %H:%M:%S.%f";
// Creation times of instrument files.
inline constexpr const char* dateCreatedForm = "%Y-%m-%d %H:%M:%S";

// One row of table file.
struct File {
    std::optional<std::int64_t> id;
    std::string onDevicePath;
    std::string date_created;
    std::string device_serial;
    std::string deviceType;
    std::string afdPath;
    long long onDeviceSize = 0;
    std::string status = FileStatus::Failed;
    std::optional<DateTime> dateDownloaded;
    long long fileAddressOnDevice = 0;
    long long fileDiskOnDevice = 0;

    // From a row of a query that starts "SELECT " FILE_COLUMNS. A
    // dateDownloaded text outside its form throws ConversionError.
    static File fromRow(const Statement& row);
    // The record as the download-progress event carries it, and back.
    Json toJson() const;
    static File fromJson(const Json& record);
};

// Creates the three tables where missing; existing tables stay as they are.
void init_database(const std::filesystem::path& db_path);

// A connection of its own to the catalogue (busy time-out 5 s), for the
// one operation and thread that opened it.
Database openCatalogue(const std::filesystem::path& db_path);

// A value to bind: text, whole number or NULL.
struct Bound {
    Bound(std::nullptr_t) {}
    Bound(const char* text) : text(std::string(text)) {}
    Bound(std::string text) : text(std::move(text)) {}
    Bound(std::string_view text) : text(std::string(text)) {}
    template <std::integral T>
    Bound(T number) : number(static_cast<long long>(number)) {}
    std::optional<std::string> text;
    std::optional<long long> number;
};

// Runs one statement that yields no rows.
void run(Database& db, std::string_view sql, const std::vector<Bound>& values);
// "SELECT " FILE_COLUMNS + tail, every row as a File.
std::vector<File> selectFiles(Database& db, std::string_view tail, const std::vector<Bound>& values);
// The first row of such a query, if any.
std::optional<File> selectFirstFile(Database& db, std::string_view tail, const std::vector<Bound>& values);
// The first column of the first row as text (no value for no row or NULL).
std::optional<std::string> selectText(Database& db, std::string_view sql, const std::vector<Bound>& values);

// The local time now in the completion-time form.
std::string completionTimeNow();

}  // namespace quorral
