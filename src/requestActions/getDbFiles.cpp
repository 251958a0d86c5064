#include "requestActions/getDbFiles.h"

#include "UserInterface/Request.h"
#include "autoFileDownload/db.h"
#include "requestActions/storeParams.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace quorral {

namespace {

bool endsWithAny(const std::string& path, const std::vector<std::string>& suffixes) {
    for (const auto& suffix : suffixes) {
        if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

Json storedRecord(const File& file) {
    Json record = Json::object();
    record["path"] = file.onDevicePath;
    record["size"] = file.onDeviceSize;
    record["dateCreated"] = file.date_created;
    record["dateDownloaded"] =
        file.dateDownloaded ? Json(formatDateTime(*file.dateDownloaded, "%Y-%m-%d %H:%M:%S")) : Json();
    record["afdPath"] = file.afdPath;
    record["status"] = file.status;
    return record;
}

Json failedRecord(const File& file) {
    Json record = Json::object();
    record["path"] = file.onDevicePath;
    record["size"] = file.onDeviceSize;
    record["dateCreated"] = file.date_created;
    record["status"] = file.status;
    return record;
}

Json inTransferRecord(const File& file) {
    std::error_code error;
    // A transfer in progress writes "<copy>.part".
    auto size = std::filesystem::file_size(file.afdPath + ".part", error);
    if (error) size = std::filesystem::file_size(file.afdPath, error);
    Json record = Json::object();
    record["path"] = file.onDevicePath;
    record["size"] = file.onDeviceSize;
    record["downloadedSize"] = error ? 0 : static_cast<long long>(size);
    record["dateCreated"] = file.date_created;
    record["afdPath"] = file.afdPath;
    record["status"] = file.status;
    return record;
}

}  // namespace

GetDbFiles::GetDbFiles(std::filesystem::path db_path)
    : Action("requestActions.getDbFiles.GetDbFiles"), db_path(std::move(db_path)) {
    name = "getFileListFromServer";
    setTokenRequire(EtokenRequireLevel::requireOnWifi);
}

void GetDbFiles::execute(Request& request, const ActionArgs&) {
    std::vector<std::string> types;
    const Json typeList = storeParam(request, "types", Json::array());
    if (typeList.is_array()) {
        for (const auto& type : typeList) {
            if (type.is_string()) types.push_back(type.get<std::string>());
        }
    }
    Database db(db_path, OpenMode::readOnly, std::chrono::seconds(5));
    std::vector<std::pair<std::string, std::string>> instruments;
    {
        Statement pairs = db.prepare(
            "SELECT DISTINCT device_serial, deviceType FROM file WHERE status = ? OR status = ? OR status = ?");
        pairs.bindText(1, FileStatus::Downloaded);
        pairs.bindText(2, FileStatus::Deleted);
        pairs.bindText(3, FileStatus::Downloading);
        while (pairs.step()) instruments.emplace_back(pairs.columnText(0), pairs.columnText(1));
    }
    Json result = Json::array();
    for (const auto& [serial, type] : instruments) {
        Json files = Json::array();
        for (const auto& file : selectFiles(db, " FROM file WHERE device_serial = ? AND (status = ? OR status = ?)",
                                            {serial, FileStatus::Downloaded, FileStatus::Deleted})) {
            if (types.empty() || endsWithAny(file.onDevicePath, types)) files.push_back(storedRecord(file));
        }
        const auto inTransfer =
            selectFiles(db, " FROM file WHERE device_serial = ? AND (status = ? OR status = ? OR status = ?)",
                        {serial, FileStatus::Downloading, FileStatus::Current, FileStatus::Disconnected});
        for (const auto& file :
             selectFiles(db, " FROM file WHERE device_serial = ? AND status = ?", {serial, FileStatus::Failed})) {
            files.push_back(failedRecord(file));
        }
        for (const auto& file : inTransfer) files.push_back(inTransferRecord(file));
        const auto syncDate = selectText(db, "SELECT lastSyncDate FROM syncdate WHERE device_serial = ?", {serial});
        Json record = Json::object();
        record["serial"] = serial;
        record["type"] = type;
        record["files"] = std::move(files);
        record["afdSyncDate"] = syncDate ? Json(*syncDate) : Json();
        result.push_back(std::move(record));
    }
    request.setResponseMember("Response", std::move(result));
}

}  // namespace quorral
