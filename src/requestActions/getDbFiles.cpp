#include "requestActions/getDbFiles.h"

#include "dispatch/Request.h"
#include "autoFileDownload/autoDownloader.h"
#include "autoFileDownload/db.h"
#include "autoFileDownload/storePath.h"
#include "requestActions/instrumentActions.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorral {

namespace {

bool endsWithAny(std::string_view path, const std::vector<std::string>& suffixes) {
    for (const auto& suffix : suffixes) {
        if (path.ends_with(suffix)) return true;
    }
    return false;
}

// The catalogue's columns as the listing reads them.
enum Column { id, onDevicePath, dateCreated, deviceSerial, deviceType, afdPath, onDeviceSize, status, dateDownloaded };
constexpr const char* listingQuery =
    "SELECT id, onDevicePath, date_created, device_serial, deviceType, afdPath, onDeviceSize, status, "
    "dateDownloaded FROM file ORDER BY id";

// Two decimal digits at `at` of `text`, or -1.
int twoDigits(std::string_view text, std::size_t at) {
    const char tens = text[at];
    const char ones = text[at + 1];
    if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return -1;
    return (tens - '0') * 10 + (ones - '0');
}

// Whether a completion time has the catalogue's own form
// "YYYY-MM-DD HH:MM:SS.ffffff" with plainly valid fields.
bool plainCompletion(std::string_view text) {
    static constexpr std::string_view separators = "-- ::.";
    static constexpr std::size_t separatorAt[] = {4, 7, 10, 13, 16, 19};
    if (text.size() != 26) return false;
    for (std::size_t i = 0; i < separators.size(); ++i) {
        if (text[separatorAt[i]] != separators[i]) return false;
    }
    for (std::size_t i = 20; i < 26; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    const int century = twoDigits(text, 0);
    const int year = twoDigits(text, 2);
    const int month = twoDigits(text, 5);
    const int day = twoDigits(text, 8);
    const int hour = twoDigits(text, 11);
    const int minute = twoDigits(text, 14);
    const int second = twoDigits(text, 17);
    // Days up to 28 are real in every month; later days take the full reading.
    return century >= 0 && year >= 0 && century + year > 0 && month >= 1 && month <= 12 && day >= 1 && day <= 28 &&
           hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60;
}

// A completion time shown to the second: the plain form is cut after the
// seconds; anything else goes through the full reading, which fails the
// listing for a text outside the form.
void writeCompletion(RenderedJson& out, std::string_view text) {
    if (plainCompletion(text)) {
        out.text(text.substr(0, 19));
    } else {
        out.text(formatDateTime(parseDateTime(text, dateDownloadedForm), "%Y-%m-%d %H:%M:%S"));
    }
}

// Opens a file's record with the members every record starts with.
RenderedJson& openRecord(RenderedJson& out, const Statement& row) {
    return out.beginObject()
        .key("path")
        .text(row.columnTextView(onDevicePath))
        .key("size")
        .integer(row.columnInt64(onDeviceSize));
}

// A stored or deleted copy.
void writeStored(RenderedJson& out, const Statement& row) {
    openRecord(out, row)
        .key("dateCreated")
        .text(row.columnTextView(dateCreated))
        .key("dateDownloaded");
    if (row.columnIsNull(dateDownloaded)) {
        out.null();
    } else {
        writeCompletion(out, row.columnTextView(dateDownloaded));
    }
    out.key("afdPath").text(row.columnTextView(afdPath)).key("status").text(row.columnTextView(status)).endObject();
}

void writeFailed(RenderedJson& out, const Statement& row) {
    openRecord(out, row)
        .key("dateCreated")
        .text(row.columnTextView(dateCreated))
        .key("status")
        .text(row.columnTextView(status))
        .endObject();
}

void writeInTransfer(RenderedJson& out, const Statement& row) {
    const std::string_view copy = row.columnTextView(afdPath);
    openRecord(out, row)
        .key("downloadedSize")
        .integer(bytesHeldSoFar(copy))
        .key("dateCreated")
        .text(row.columnTextView(dateCreated))
        .key("afdPath")
        .text(copy)
        .key("status")
        .text(row.columnTextView(status))
        .endObject();
}

// One instrument's records of the listing, written as they are read, each
// run in catalogue order.
struct InstrumentRows {
    RenderedJson stored{Request::logReplyLimit};
    RenderedJson failed{Request::logReplyLimit};
    RenderedJson inTransfer{Request::logReplyLimit};
    // The types the instrument is listed under.
    std::vector<std::string> types;
    // A completion time outside its form on a row that is not shown: it
    // still fails the listing once the instrument is listed.
    std::optional<std::string> badDate;
    // Listings still to be written.
    std::size_t listingsLeft = 0;
};

}  // namespace

GetDbFiles::GetDbFiles(std::filesystem::path db_path, std::shared_ptr<const autoDownloader> store)
    : Action("requestActions.getDbFiles.GetDbFiles"), db_path(std::move(db_path)), store_(std::move(store)) {
    name = "getFileListFromServer";
    setTokenRequire(EtokenRequireLevel::requireOnWifi);
}

// One pass over the catalogue in row order writes every row into its
// instrument's runs; the instruments are listed in the order of their first
// stored, deleted or downloading row, once per name they were registered
// under.
void GetDbFiles::execute(Request& request, const ActionArgs&) {
    if (store_) store_->requireStore();
    std::vector<std::string> types;
    const Json typeList = commandParameter(request, "types", Json::array());
    if (typeList.is_array()) {
        for (const auto& type : typeList) {
            if (type.is_string()) types.push_back(type.get<std::string>());
        }
    }
    listings_.acquire();
    struct Turn {
        std::counting_semaphore<>& listings;
        ~Turn() { listings.release(); }
    } turn{listings_};
    // The connection lives for this request, on this thread.
    Database db(db_path, OpenMode::readOnly, std::chrono::seconds(5), ConnectionUse::oneThread);
    // Serial and type of each listing, in order.
    std::vector<std::pair<std::string, std::string>> instruments;
    std::map<std::string, InstrumentRows, std::less<>> rows;
    {
        Statement row = db.prepare(listingQuery);
        while (row.step()) {
            const std::string_view state = row.columnTextView(status);
            const bool stored = state == FileStatus::Downloaded || state == FileStatus::Deleted;
            const bool failed = state == FileStatus::Failed;
            const bool inTransfer = state == FileStatus::Downloading || state == FileStatus::Current ||
                                    state == FileStatus::Disconnected;
            if (!stored && !failed && !inTransfer) continue;
            const std::string_view serial = row.columnTextView(deviceSerial);
            auto mine = rows.find(serial);
            if (mine == rows.end()) mine = rows.try_emplace(std::string(serial)).first;
            if (stored || state == FileStatus::Downloading) {
                const std::string_view type = row.columnTextView(deviceType);
                auto& listed = mine->second.types;
                if (std::find(listed.begin(), listed.end(), type) == listed.end()) {
                    listed.emplace_back(type);
                    ++mine->second.listingsLeft;
                    instruments.emplace_back(mine->first, type);
                }
            }
            if (stored) {
                if (types.empty() || endsWithAny(row.columnTextView(onDevicePath), types)) {
                    writeStored(mine->second.stored, row);
                } else if (!row.columnIsNull(dateDownloaded)) {
                    parseDateTime(row.columnTextView(dateDownloaded), dateDownloadedForm);
                }
                continue;
            }
            if (!mine->second.badDate && !row.columnIsNull(dateDownloaded) &&
                !tryParseDateTime(row.columnTextView(dateDownloaded), dateDownloadedForm)) {
                mine->second.badDate = row.columnText(dateDownloaded);
            }
            if (failed) {
                writeFailed(mine->second.failed, row);
            } else {
                writeInTransfer(mine->second.inTransfer, row);
            }
        }
    }
    RenderedJson result(Request::logReplyLimit);
    result.beginArray();
    for (const auto& [serial, type] : instruments) {
        InstrumentRows& mine = rows.find(serial)->second;
        // The last listing of an instrument takes its runs, earlier ones copy them.
        const bool last = --mine.listingsLeft == 0;
        if (mine.badDate) parseDateTime(*mine.badDate, dateDownloadedForm);
        result.beginObject().key("serial").text(serial).key("type").text(type).key("files").beginArray();
        for (auto* run : {&mine.stored, &mine.failed, &mine.inTransfer}) {
            if (last) {
                result.elements(std::move(*run));
            } else {
                result.elements(*run);
            }
        }
        result.endArray().key("afdSyncDate");
        const auto syncDate = selectText(db, "SELECT lastSyncDate FROM syncdate WHERE device_serial = ?", {serial});
        if (syncDate) {
            result.text(*syncDate);
        } else {
            result.null();
        }
        result.endObject();
    }
    result.endArray();
    request.setRenderedResponseMember("Response", std::move(result));
}

}  // namespace quorral
