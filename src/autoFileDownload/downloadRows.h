#pragma once
// The catalogue rows of one download into the store: the row made or
// refreshed when the download starts, read again at every block, and
// closed when the download ends. Each step opens a connection of its own
// and drops it when done.
#include "autoFileDownload/db.h"
#include "deviceFile.h"

#include <filesystem>
#include <functional>
#include <string>

namespace quorral {

// One file of one instrument: its path on the instrument, the serial and
// its creation time (dateCreatedForm).
struct DownloadRowKey {
    std::string onDevicePath;
    std::string device_serial;
    std::string date_created;
};

// A listed file's creation time as the catalogue keeps it.
std::string createdText(const DeviceFile& file);
// The key of a listed file of instrument `serial`.
DownloadRowKey rowKey(const DeviceFile& file, const std::string& serial);

// The columns of a row that the file does not have yet.
struct NewDownloadRow {
    std::string deviceType;
    long long onDeviceSize = 0;
    std::string afdPath;
    long long fileAddressOnDevice = 0;
};

// The start of a download: the file's row is set to `status` with the
// listed size, or inserted when the file has none. Returns the row's local
// path (an existing row keeps its own).
std::string startDownloadRow(const std::filesystem::path& db_path, const DownloadRowKey& key, const char* status,
                             const NewDownloadRow& fresh);

// The file's row at a block of its download; throws when it is missing.
File readDownloadRow(const std::filesystem::path& db_path, const DownloadRowKey& key);

// The end of a download, in one transaction: reads the row, lets
// `completeCopy` make its local copy whole (it throws when it cannot, and
// the row stays as it was), then sets the row "downloaded" (a "current" row
// stays "current") with the completion time, drops the file's user
// requests and, for a file of the mirroring pass (`mirrored`), records it as
// the instrument's last file mirrored. Returns the updated row.
File finishDownloadRow(const std::filesystem::path& db_path, const DownloadRowKey& key, bool mirrored,
                       const std::function<void(const File&)>& completeCopy);

}  // namespace quorral
