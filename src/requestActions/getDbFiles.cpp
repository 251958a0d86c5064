#include "requestActions/getDbFiles.h"

#include "UserInterface/Request.h"
#include "autoFileDownload/db.h"
#include "requestActions/storeParams.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string_view>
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

// The catalogue's columns as the listing reads them.
enum Column { id, onDevicePath, dateCreated, deviceSerial, deviceType, afdPath, onDeviceSize, status, dateDownloaded };
constexpr const char* listingQuery =
    "SELECT id, onDevicePath, date_created, device_serial, deviceType, afdPath, onDeviceSize, status, "
    "dateDownloaded FROM file ORDER BY id";

// A reply record built member by member in its final place: a catalogue of
// 100 000 rows makes as many records, so no member is copied or moved twice.
class Record {
public:
    explicit Record(std::size_t members) { members_.reserve(members); }
    Record& add(const char* key, Json value) {
        members_.emplace_back(key, std::move(value));
        return *this;
    }
    Json done() { return Json(std::move(members_)); }

private:
    Json::object_t members_;
};

// Two decimal digits at `at` of `text`, or -1.
int twoDigits(const std::string& text, std::size_t at) {
    const char tens = text[at];
    const char ones = text[at + 1];
    if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return -1;
    return (tens - '0') * 10 + (ones - '0');
}

// A completion time shown to the second. The catalogue's own form
// "YYYY-MM-DD HH:MM:SS.ffffff" with plainly valid fields is cut after the
// seconds; anything else goes through the full reading, which fails the
// listing for a text outside the form.
std::string completionToTheSecond(std::string text) {
    static constexpr std::string_view separators = "-- ::.";
    static constexpr std::size_t separatorAt[] = {4, 7, 10, 13, 16, 19};
    bool plain = text.size() == 26;
    for (std::size_t i = 0; plain && i < separators.size(); ++i) plain = text[separatorAt[i]] == separators[i];
    if (plain) {
        const int century = twoDigits(text, 0);
        const int year = twoDigits(text, 2);
        const int month = twoDigits(text, 5);
        const int day = twoDigits(text, 8);
        const int hour = twoDigits(text, 11);
        const int minute = twoDigits(text, 14);
        const int second = twoDigits(text, 17);
        bool fraction = true;
        for (std::size_t i = 20; i < 26; ++i) fraction = fraction && text[i] >= '0' && text[i] <= '9';
        // Days up to 28 are real in every month; later days take the full reading.
        if (fraction && century >= 0 && year >= 0 && century + year > 0 && month >= 1 && month <= 12 &&
            day >= 1 && day <= 28 && hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 &&
            second < 60) {
            text.resize(19);
            return text;
        }
    }
    return formatDateTime(parseDateTime(text, dateDownloadedForm), "%Y-%m-%d %H:%M:%S");
}

// A stored or deleted copy.
Json storedRecord(const Statement& row) {
    Json downloaded;
    if (!row.columnIsNull(dateDownloaded)) downloaded = completionToTheSecond(row.columnText(dateDownloaded));
    return Record(6)
        .add("path", row.columnText(onDevicePath))
        .add("size", row.columnInt64(onDeviceSize))
        .add("dateCreated", row.columnText(dateCreated))
        .add("dateDownloaded", std::move(downloaded))
        .add("afdPath", row.columnText(afdPath))
        .add("status", row.columnText(status))
        .done();
}

Json failedRecord(const Statement& row) {
    return Record(4)
        .add("path", row.columnText(onDevicePath))
        .add("size", row.columnInt64(onDeviceSize))
        .add("dateCreated", row.columnText(dateCreated))
        .add("status", row.columnText(status))
        .done();
}

Json inTransferRecord(const Statement& row) {
    const std::string copy = row.columnText(afdPath);
    std::error_code error;
    // A transfer in progress writes "<copy>.part".
    auto size = std::filesystem::file_size(copy + ".part", error);
    if (error) size = std::filesystem::file_size(copy, error);
    return Record(6)
        .add("path", row.columnText(onDevicePath))
        .add("size", row.columnInt64(onDeviceSize))
        .add("downloadedSize", error ? 0LL : static_cast<long long>(size))
        .add("dateCreated", row.columnText(dateCreated))
        .add("afdPath", copy)
        .add("status", row.columnText(status))
        .done();
}

// One instrument's rows of the listing, each run in catalogue order.
struct InstrumentRows {
    Json::array_t stored;
    Json::array_t failed;
    Json::array_t inTransfer;
    // A completion time outside its form on a row that is not shown: it
    // still fails the listing once the instrument is listed.
    std::optional<std::string> badDate;
};

}  // namespace

GetDbFiles::GetDbFiles(std::filesystem::path db_path)
    : Action("requestActions.getDbFiles.GetDbFiles"), db_path(std::move(db_path)) {
    name = "getFileListFromServer";
    setTokenRequire(EtokenRequireLevel::requireOnWifi);
}

// One pass over the catalogue in row order sorts every row into its
// instrument's runs; the instruments are listed in the order of their first
// stored, deleted or downloading row, once per name they were registered
// under.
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
    std::set<std::pair<std::string, std::string>> seen;
    std::map<std::string, InstrumentRows> rows;
    {
        Statement row = db.prepare(listingQuery);
        while (row.step()) {
            const std::string state = row.columnText(status);
            std::string serial = row.columnText(deviceSerial);
            const bool stored = state == FileStatus::Downloaded || state == FileStatus::Deleted;
            const bool failed = state == FileStatus::Failed;
            const bool inTransfer = state == FileStatus::Downloading || state == FileStatus::Current ||
                                    state == FileStatus::Disconnected;
            if (!stored && !failed && !inTransfer) continue;
            if (stored || state == FileStatus::Downloading) {
                auto pair = std::make_pair(serial, row.columnText(deviceType));
                if (seen.insert(pair).second) instruments.push_back(std::move(pair));
            }
            InstrumentRows& mine = rows[std::move(serial)];
            if (stored) {
                if (types.empty() || endsWithAny(row.columnText(onDevicePath), types)) {
                    mine.stored.push_back(storedRecord(row));
                } else if (!row.columnIsNull(dateDownloaded)) {
                    parseDateTime(row.columnText(dateDownloaded), dateDownloadedForm);
                }
                continue;
            }
            if (!mine.badDate && !row.columnIsNull(dateDownloaded) &&
                !tryParseDateTime(row.columnText(dateDownloaded), dateDownloadedForm)) {
                mine.badDate = row.columnText(dateDownloaded);
            }
            (failed ? mine.failed : mine.inTransfer).push_back(failed ? failedRecord(row) : inTransferRecord(row));
        }
    }
    // How often each instrument is still to be listed: the last listing
    // takes its records, earlier ones copy them.
    std::map<std::string, int> listingsLeft;
    for (const auto& [serial, type] : instruments) ++listingsLeft[serial];
    Json::array_t result;
    result.reserve(instruments.size());
    for (const auto& [serial, type] : instruments) {
        InstrumentRows& mine = rows[serial];
        if (mine.badDate) parseDateTime(*mine.badDate, dateDownloadedForm);
        const bool last = --listingsLeft[serial] == 0;
        Json::array_t files;
        files.reserve(mine.stored.size() + mine.failed.size() + mine.inTransfer.size());
        for (auto* run : {&mine.stored, &mine.failed, &mine.inTransfer}) {
            if (last) {
                std::move(run->begin(), run->end(), std::back_inserter(files));
            } else {
                files.insert(files.end(), run->begin(), run->end());
            }
        }
        const auto syncDate = selectText(db, "SELECT lastSyncDate FROM syncdate WHERE device_serial = ?", {serial});
        result.push_back(Record(4)
                             .add("serial", serial)
                             .add("type", type)
                             .add("files", Json(std::move(files)))
                             .add("afdSyncDate", syncDate ? Json(*syncDate) : Json())
                             .done());
    }
    request.setResponseMember("Response", Json(std::move(result)));
}

}  // namespace quorral
