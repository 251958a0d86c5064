/*
 * Fills a temporary catalogue database and checks the file listing that GetDbFiles writes from it.
 * The first tests compare the reply with literal text or with lists of paths. The last one builds
 * the same listing a second time as a JSON tree, by simple repeated passes over the rows, and
 * requires the same reply, log line and failure from both. Sizes of unfinished copies come from
 * real files, so a test writes those next to the database before it asks for the listing.
 */
#include "requestActions/getDbFiles.h"

#include "dispatch/Request.h"
#include "autoFileDownload/db.h"
#include "common/jsonText.h"
#include "common/dateTime.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

using namespace quorral;
using quorral::test::TempDir;

namespace {

// A catalogue whose rows the test lists in insertion order.
struct Catalogue {
    TempDir dir;

    // Creates the tables before a row is added; the directory member already exists when this body
    // runs.
    Catalogue() { init_database(dir / "database.db"); }

    // Creation date, size, address and disk are the same for all rows, so tests vary just what the
    // listing depends on. Without a completion date the column is stored as NULL, not as an empty
    // text.
    void add(const std::string& serial, const std::string& type, const std::string& path, const std::string& status,
             const std::string& downloaded = {}) {
        Database db = openCatalogue(dir / "database.db");
        run(db,
            "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, onDeviceSize, status, afdPath, "
            "dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {path, "2024-05-06 07:08:09", serial, type, 100, status, copy(serial, path),
             downloaded.empty() ? Bound(nullptr) : Bound(downloaded), 3, 0});
    }
    void sync(const std::string& serial, const std::string& date) {
        Database db = openCatalogue(dir / "database.db");
        run(db, "INSERT INTO syncdate (device_serial, lastSyncDate) VALUES (?, ?)", {serial, date});
    }
    // Joined as text because the path starts with a slash: the path operator would take it as
    // absolute and drop the directory. An empty path gives the instrument's folder.
    std::string copy(const std::string& serial, const std::string& path) const {
        return (dir / serial).string() + path;
    }

    // The text of the reply's "Response".
    std::string reply(const Json& params = Json::object()) {
        // Calls the action directly, without a dispatcher, on the same database file that add and
        // sync write to.
        GetDbFiles action(dir / "database.db");
        Json command = Json::object();
        command["Request"] = "getFileListFromServer";
        command["Params"] = params;
        auto request = Request::create(command);
        action.execute(*request, {});
        // Returns the text itself and not parsed JSON, so that spacing and the order of members
        // are compared as well.
        return replyText(request->get_response()["Response"]);
    }
};

}  // namespace

// Instruments in the order their first listed row has; for each, its stored
// and deleted copies, then its failed transfers, then those in transfer with
// the bytes they hold; rows of other states and instruments with nothing
// stored are left out; an instrument listed under two names comes twice.
TEST(GetDbFiles, ListsEachInstrumentsRowsByStateInCatalogueOrder) {
    Catalogue catalogue;
    // B has the first row, but a failed transfer doesn't get an instrument listed. A's row in
    // transfer comes next, so A leads. B follows through its deleted copy further down and shows
    // that row's type, 627; its failed row is still included, although it was stored under 742.
    catalogue.add("B", "742", "/L001/M1.WAV", FileStatus::Failed);
    catalogue.add("A", "742", "/M1.WAV", FileStatus::Downloading);
    catalogue.add("A", "742", "/M2.WAV", FileStatus::Downloaded, "2024-05-06 08:00:00.123456");
    catalogue.add("A", "742", "/M3.WAV", FileStatus::Failed);
    catalogue.add("A", "742", "/M4.WAV", FileStatus::Current);
    catalogue.add("A", "742", "/M5.WAV", FileStatus::Skipped);
    catalogue.add("A", "742", "/M6.WAV", FileStatus::Deleted, "2024-05-06 09:00:00.000000");
    catalogue.add("A", "742", "/M7.WAV", FileStatus::Disconnected);
    // C has just a current row, which doesn't get an instrument listed, so C is missing from the
    // reply.
    catalogue.add("C", "742", "/M1.WAV", FileStatus::Current);
    catalogue.add("B", "627", "/L001/M2.WAV", FileStatus::Deleted, "2024-05-07 10:11:12.000001");
    // The .part file takes precedence over the copy of the same name, so M1 reports 5 bytes and
    // not 1. M4 has no .part file and reports its copy's 3; M7 has neither and reports 0.
    catalogue.dir.write("A/M1.WAV.part", "12345");
    catalogue.dir.write("A/M1.WAV", "1");
    catalogue.dir.write("A/M4.WAV", "123");
    // B gets no sync date, so its "afdSyncDate" is null.
    catalogue.sync("A", "2024-05-08 00:00:00");

    const std::string a = catalogue.copy("A", "");
    const std::string b = catalogue.copy("B", "");
    EXPECT_EQ(catalogue.reply(),
              "[{\"serial\": \"A\", \"type\": \"742\", \"files\": ["
              "{\"path\": \"/M2.WAV\", \"size\": 100, \"dateCreated\": \"2024-05-06 07:08:09\", "
              "\"dateDownloaded\": \"2024-05-06 08:00:00\", \"afdPath\": \"" + a + "/M2.WAV\", \"status\": \"downloaded\"}, "
              "{\"path\": \"/M6.WAV\", \"size\": 100, \"dateCreated\": \"2024-05-06 07:08:09\", "
              "\"dateDownloaded\": \"2024-05-06 09:00:00\", \"afdPath\": \"" + a + "/M6.WAV\", \"status\": \"deleted\"}, "
              "{\"path\": \"/M3.WAV\", \"size\": 100, \"dateCreated\": \"2024-05-06 07:08:09\", \"status\": \"failed\"}, "
              "{\"path\": \"/M1.WAV\", \"size\": 100, \"downloadedSize\": 5, \"dateCreated\": \"2024-05-06 07:08:09\", "
              "\"afdPath\": \"" + a + "/M1.WAV\", \"status\": \"downloading\"}, "
              "{\"path\": \"/M4.WAV\", \"size\": 100, \"downloadedSize\": 3, \"dateCreated\": \"2024-05-06 07:08:09\", "
              "\"afdPath\": \"" + a + "/M4.WAV\", \"status\": \"current\"}, "
              "{\"path\": \"/M7.WAV\", \"size\": 100, \"downloadedSize\": 0, \"dateCreated\": \"2024-05-06 07:08:09\", "
              "\"afdPath\": \"" + a + "/M7.WAV\", \"status\": \"disconnected\"}], "
              "\"afdSyncDate\": \"2024-05-08 00:00:00\"}, "
              "{\"serial\": \"B\", \"type\": \"627\", \"files\": ["
              "{\"path\": \"/L001/M2.WAV\", \"size\": 100, \"dateCreated\": \"2024-05-06 07:08:09\", "
              "\"dateDownloaded\": \"2024-05-07 10:11:12\", \"afdPath\": \"" + b + "/L001/M2.WAV\", \"status\": \"deleted\"}, "
              "{\"path\": \"/L001/M1.WAV\", \"size\": 100, \"dateCreated\": \"2024-05-06 07:08:09\", \"status\": \"failed\"}], "
              "\"afdSyncDate\": null}]");
}

// "types" narrows the stored and deleted copies by the end of their path;
// failed rows and rows in transfer stay; a "types" that is no list, and
// members that are no texts, narrow nothing.
TEST(GetDbFiles, TypesNarrowOnlyTheStoredCopies) {
    Catalogue catalogue;
    catalogue.add("A", "742", "/M1.WAV", FileStatus::Downloaded, "2024-05-06 08:00:00.000000");
    catalogue.add("A", "742", "/M2.KVL", FileStatus::Deleted, "2024-05-06 08:00:00.000000");
    catalogue.add("A", "742", "/M3.KVL", FileStatus::Failed);
    catalogue.add("A", "742", "/M4.KVL", FileStatus::Downloading);

    const auto paths = [&](const Json& types) {
        Json params = Json::object();
        params["types"] = types;
        std::vector<std::string> listed;
        const Json listing = Json::parse(catalogue.reply(params));
        // All rows belong to one instrument, so the first entry holds the whole listing.
        for (const auto& file : listing[0]["files"]) {
            listed.push_back(file["path"]);
        }
        return listed;
    };
    using Paths = std::vector<std::string>;
    // Drops the deleted M2.KVL, while M3 and M4 stay because of their states, whatever their
    // ending.
    EXPECT_EQ(paths(Json::array({".WAV"})), (Paths{"/M1.WAV", "/M3.KVL", "/M4.KVL"}));
    // A filter may be longer than an extension, as it is compared with the end of the whole path.
    // The 7 is passed over.
    EXPECT_EQ(paths(Json::array({"M2.KVL", 7})), (Paths{"/M2.KVL", "/M3.KVL", "/M4.KVL"}));
    // An empty list means no filter, not a filter that nothing passes.
    EXPECT_EQ(paths(Json::array()), (Paths{"/M1.WAV", "/M2.KVL", "/M3.KVL", "/M4.KVL"}));
    EXPECT_EQ(paths(".WAV"), (Paths{"/M1.WAV", "/M2.KVL", "/M3.KVL", "/M4.KVL"}));
}

TEST(GetDbFiles, AnEmptyCatalogueListsNothing) {
    Catalogue catalogue;
    // An empty catalogue gives an empty array, not null.
    EXPECT_EQ(catalogue.reply(), "[]");
}

namespace {

// The listing built as a tree of JSON values from every row, by the rules
// of the command, as a reference for the reply written straight from the
// rows. Throws where the listing fails.
Json treeListing(const std::filesystem::path& catalogue, const std::vector<std::string>& types) {
    struct Row {
        std::string path, created, serial, type, copy, status;
        long long size;
        std::optional<std::string> downloaded;
    };
    // All rows are read first, because the passes below go over them once to find the instruments
    // and once more for each instrument.
    std::vector<Row> all;
    // Opened for reading, so that the reference can't change what it is compared on.
    Database db(catalogue, OpenMode::readOnly);
    Statement select = db.prepare(
        "SELECT onDevicePath, date_created, device_serial, deviceType, afdPath, onDeviceSize, status, dateDownloaded "
        "FROM file ORDER BY id");
    while (select.step()) {
        // Filled by position in Row's order, which is not the query's: the status, column 6, comes
        // before the size, column 5.
        all.push_back({select.columnText(0), select.columnText(1), select.columnText(2), select.columnText(3),
                       select.columnText(4), select.columnText(6), select.columnInt64(5),
                       select.columnIsNull(7) ? std::nullopt : std::optional(select.columnText(7))});
    }
    // Compares contents, since one side is a std::string.
    const auto isOneOf = [](const std::string& status, std::initializer_list<const char*> statuses) {
        for (const char* s : statuses) {
            if (status == s) return true;
        }
        return false;
    };
    std::vector<std::pair<std::string, std::string>> instruments;
    for (const Row& row : all) {
        // Stored, deleted and downloading rows get an instrument listed; the other states show up
        // only if one of these is there too.
        if (!isOneOf(row.status, {FileStatus::Downloaded, FileStatus::Deleted, FileStatus::Downloading})) continue;
        // Serial and type together make an entry, so one serial with two types is listed twice.
        const auto pair = std::make_pair(row.serial, row.type);
        if (std::find(instruments.begin(), instruments.end(), pair) == instruments.end()) instruments.push_back(pair);
    }
    Json listing = Json::array();
    for (const auto& [serial, type] : instruments) {
        Json stored = Json::array();
        Json failed = Json::array();
        Json inTransfer = Json::array();
        for (const Row& row : all) {
            // Matches by serial alone, so both entries of a serial with two types carry the same
            // files.
            if (row.serial != serial) continue;
            std::optional<DateTime> downloaded;
            // Parsed before the state is looked at, so a bad date fails the listing even on a row
            // that wouldn't show it. Rows of instruments that aren't listed don't get this far,
            // and their dates do no harm.
            if (row.downloaded) downloaded = parseDateTime(*row.downloaded, dateDownloadedForm);
            if (isOneOf(row.status, {FileStatus::Downloaded, FileStatus::Deleted})) {
                // With no types everything is shown; otherwise one matching ending is enough.
                bool shown = types.empty();
                for (const auto& suffix : types) shown = shown || row.path.ends_with(suffix);
                if (!shown) continue;
                stored.push_back(Json{{"path", row.path},
                                      {"size", row.size},
                                      {"dateCreated", row.created},
                                      {"dateDownloaded", downloaded ? Json(formatDateTime(*downloaded, "%Y-%m-%d %H:%M:%S"))
                                                                    : Json()},
                                      {"afdPath", row.copy},
                                      {"status", row.status}});
            } else if (row.status == FileStatus::Failed) {
                failed.push_back(Json{{"path", row.path}, {"size", row.size}, {"dateCreated", row.created}, {"status", row.status}});
            } else if (isOneOf(row.status, {FileStatus::Downloading, FileStatus::Current, FileStatus::Disconnected})) {
                std::error_code error;
                // The error_code form reports a missing file without throwing. The finished name
                // is tried next, and if that fails too the size counts as 0.
                auto size = std::filesystem::file_size(row.copy + ".part", error);
                if (error) size = std::filesystem::file_size(row.copy, error);
                inTransfer.push_back(Json{{"path", row.path},
                                          {"size", row.size},
                                          {"downloadedSize", error ? 0LL : static_cast<long long>(size)},
                                          {"dateCreated", row.created},
                                          {"afdPath", row.copy},
                                          {"status", row.status}});
            }
        }
        Json files = Json::array();
        // Joins the groups in the reply's fixed order; within a group the rows keep the order of
        // their ids.
        for (const Json* run : {&stored, &failed, &inTransfer}) {
            for (const auto& file : *run) files.push_back(file);
        }
        // Taken over as text without being parsed. A serial without a row gives null.
        const auto syncDate = selectText(db, "SELECT lastSyncDate FROM syncdate WHERE device_serial = ?", {serial});
        listing.push_back(Json{{"serial", serial}, {"type", type}, {"files", files},
                               {"afdSyncDate", syncDate ? Json(*syncDate) : Json()}});
    }
    return listing;
}

struct ListingCase {
    const char* name;
    std::function<void(Catalogue&)> fill;
    // Defaulted so that cases without parameters can leave it out.
    Json params = Json::object();
};

}  // namespace

// The reply text and the log line of the listing are, byte for byte, those
// of the same listing built as a tree, and a listing that fails fails alike.
TEST(GetDbFiles, RepliesAndLogsAsTheListingBuiltAsATree) {
    // Gives one row to each of seven states, M1 to M7. M4 is downloading with a 4-byte .part file,
    // and M5 is current with a 5-byte copy.
    const auto everyStatus = [](Catalogue& c) {
        const char* statuses[] = {FileStatus::Downloaded, FileStatus::Deleted,      FileStatus::Failed,
                                  FileStatus::Downloading, FileStatus::Current,     FileStatus::Disconnected,
                                  FileStatus::Skipped};
        int n = 0;
        for (const char* status : statuses) c.add("A", "742", "/M" + std::to_string(++n) + ".WAV", status, "2024-05-06 08:00:00.000000");
        c.dir.write("A/M4.WAV.part", "1234");
        c.dir.write("A/M5.WAV", "12345");
    };
    const ListingCase cases[] = {
        {"empty", [](Catalogue&) {}},
        {"every status", everyStatus},
        {"several instruments, one under two types",
         [](Catalogue& c) {
             // Gives three entries: A with 742, B with 627 and A with 627. Both entries of A hold
             // a1, a2 and a3, while C and D are left out because they have neither stored nor
             // downloading rows.
             c.add("B", "627", "/b1.WAV", FileStatus::Failed);
             c.add("A", "742", "/a1.WAV", FileStatus::Downloaded, "2024-05-06 08:00:00.100000");
             c.add("C", "742", "/c1.WAV", FileStatus::Current);
             c.add("B", "627", "/b2.WAV", FileStatus::Downloading);
             c.add("A", "627", "/a2.WAV", FileStatus::Downloading);
             c.add("A", "742", "/a3.WAV", FileStatus::Failed);
             c.add("D", "742", "/d1.WAV", FileStatus::Failed);
             c.sync("A", "2024-05-08 00:00:00");
             // Not a date at all, and not ASCII: the sync date has to be passed on as it is.
             c.sync("B", "odd \xc3\xa9");
         }},
        {"types filter", everyStatus, Json{{"types", Json::array({"1.WAV", 3, "6.WAV"})}}},
        {"types that are no list", everyStatus, Json{{"types", ".KVL"}}},
        {"null and odd completion dates",
         [](Catalogue& c) {
             c.add("A", "742", "/1", FileStatus::Downloaded);
             c.add("A", "742", "/2", FileStatus::Deleted, "2024-02-29 23:59:59.999999");
             c.add("A", "742", "/3", FileStatus::Downloaded, "2023-12-31 00:00:00.000001");
             // This row and the next use a short fraction and numbers without leading zeros.
             // Whatever the parser makes of them, both listings must agree.
             c.add("A", "742", "/4", FileStatus::Downloaded, "2024-05-06 08:00:00.5");
             c.add("A", "742", "/7", FileStatus::Deleted, "2024-5-6 8:0:0.1");
             c.add("A", "742", "/5", FileStatus::Failed, "2024-01-28 23:59:59.000000");
             // B has no row that gets it listed, so this text is not parsed and doesn't fail the
             // listing.
             c.add("B", "742", "/6", FileStatus::Failed, "not a date");
         }},
        {"names needing escapes and non-ASCII",
         [](Catalogue& c) {
             // Puts quotes, a backslash, control characters and an accented serial into the reply,
             // so that both ways of writing have to escape alike.
             c.add("S\xc3\xa9rie \"1\"", "it's", "/it's \"q\" \\ \t\n\x01\x7f.WAV", FileStatus::Downloaded,
                   "2024-05-06 08:00:00.000000");
             // Adds characters of two and four bytes and a lone 0xff, which is not valid UTF-8.
             c.add("S\xc3\xa9rie \"1\"", "it's", "/\xc2\x85 \xf0\x9f\x8e\xb5 \xff caf\xc3\xa9", FileStatus::Downloading);
         }},
        {"many rows",
         [](Catalogue& c) {
             for (int i = 0; i < 40; ++i) {
                 const char* statuses[] = {FileStatus::Downloaded, FileStatus::Failed, FileStatus::Current};
                 // Serial and state both follow i % 3, so only serial 0 has stored rows and is
                 // listed, with 14 of the 40. The seconds run from 10 to 49 and stay valid.
                 c.add(std::to_string(i % 3), "742", "/L001/M" + std::to_string(i) + ".WAV", statuses[i % 3],
                       "2024-05-06 08:00:" + std::to_string(10 + i) + ".000000");
             }
         }},
        {"bad completion date of a stored copy",
         [](Catalogue& c) {
             c.add("A", "742", "/1", FileStatus::Downloaded, "2024-05-06 08:00:00.000000");
             // There is no month 13, so the listing must fail after a good row has already been
             // read.
             c.add("A", "742", "/2", FileStatus::Downloaded, "2024-13-06 08:00:00.000000");
         }},
        {"bad completion date of a failed file of a listed instrument",
         [](Catalogue& c) {
             // The second row gets A listed, so the date of this failed file is parsed as well,
             // and its missing time of day fails the listing.
             c.add("A", "742", "/1", FileStatus::Failed, "2024-05-06");
             c.add("A", "742", "/2", FileStatus::Downloaded, "2024-05-06 08:00:00.000000");
         }},
    };
    for (const auto& [name, fill, params] : cases) {
        SCOPED_TRACE(name);
        // A new catalogue for each case, so that rows and files from one don't reach the next.
        Catalogue catalogue;
        fill(catalogue);
        const Json command = Json{{"Request", "getFileListFromServer"}, {"Params", params}};
        // Two requests from the same command: the action answers one, the reference the other.
        auto written = Request::create(command);
        auto tree = Request::create(command);
        // Stays empty on success, so the comparison below covers both whether a listing failed and
        // with what message.
        std::optional<std::string> writtenFailure;
        std::optional<std::string> treeFailure;
        try {
            GetDbFiles(catalogue.dir / "database.db").execute(*written, {});
        } catch (const std::exception& e) {
            writtenFailure = e.what();
        }
        try {
            std::vector<std::string> types;
            // Applies the command's rule for types: something other than a list is ignored, and so
            // are members that aren't texts.
            if (params.contains("types") && params["types"].is_array()) {
                for (const auto& type : params["types"]) {
                    if (type.is_string()) types.push_back(type);
                }
            }
            tree->setResponseMember("Response", treeListing(catalogue.dir / "database.db", types));
        } catch (const std::exception& e) {
            treeFailure = e.what();
        }
        EXPECT_EQ(writtenFailure, treeFailure);
        // Also compared after a failure, so a listing that fails halfway must not leave part of
        // its text in the reply.
        EXPECT_EQ(written->get_response_to_send(), tree->get_response_to_send());
        // The log shortens replies to a limit, so a long listing has to be cut at the same place
        // in both.
        EXPECT_EQ(written->logText() + " -> " + written->replyLogText(Request::logReplyLimit),
                  tree->logText() + " -> " + tree->replyLogText(Request::logReplyLimit));
    }
}
