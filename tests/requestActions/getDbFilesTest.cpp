#include "requestActions/getDbFiles.h"

#include "UserInterface/Request.h"
#include "autoFileDownload/db.h"
#include "jsonText.h"

#include "testSupport.h"

#include <gtest/gtest.h>

using namespace quorral;
using quorral::test::TempDir;

namespace {

// A catalogue whose rows the test lists in insertion order.
struct Catalogue {
    TempDir dir;

    Catalogue() { init_database(dir / "database.db"); }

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
    std::string copy(const std::string& serial, const std::string& path) const {
        return (dir / serial).string() + path;
    }

    // The text of the reply's "Response".
    std::string reply(const Json& params = Json::object()) {
        GetDbFiles action(dir / "database.db");
        Json command = Json::object();
        command["Request"] = "getFileListFromServer";
        command["Params"] = params;
        auto request = Request::create(command);
        action.execute(*request, {});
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
    catalogue.add("B", "742", "/L001/M1.WAV", FileStatus::Failed);
    catalogue.add("A", "742", "/M1.WAV", FileStatus::Downloading);
    catalogue.add("A", "742", "/M2.WAV", FileStatus::Downloaded, "2024-05-06 08:00:00.123456");
    catalogue.add("A", "742", "/M3.WAV", FileStatus::Failed);
    catalogue.add("A", "742", "/M4.WAV", FileStatus::Current);
    catalogue.add("A", "742", "/M5.WAV", FileStatus::Skipped);
    catalogue.add("A", "742", "/M6.WAV", FileStatus::Deleted, "2024-05-06 09:00:00.000000");
    catalogue.add("A", "742", "/M7.WAV", FileStatus::Disconnected);
    catalogue.add("C", "742", "/M1.WAV", FileStatus::Current);
    catalogue.add("B", "627", "/L001/M2.WAV", FileStatus::Deleted, "2024-05-07 10:11:12.000001");
    catalogue.dir.write("A/M1.WAV.part", "12345");
    catalogue.dir.write("A/M1.WAV", "1");
    catalogue.dir.write("A/M4.WAV", "123");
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
        for (const auto& file : listing[0]["files"]) {
            listed.push_back(file["path"]);
        }
        return listed;
    };
    using Paths = std::vector<std::string>;
    EXPECT_EQ(paths(Json::array({".WAV"})), (Paths{"/M1.WAV", "/M3.KVL", "/M4.KVL"}));
    EXPECT_EQ(paths(Json::array({"M2.KVL", 7})), (Paths{"/M2.KVL", "/M3.KVL", "/M4.KVL"}));
    EXPECT_EQ(paths(Json::array()), (Paths{"/M1.WAV", "/M2.KVL", "/M3.KVL", "/M4.KVL"}));
    EXPECT_EQ(paths(".WAV"), (Paths{"/M1.WAV", "/M2.KVL", "/M3.KVL", "/M4.KVL"}));
}

TEST(GetDbFiles, AnEmptyCatalogueListsNothing) {
    Catalogue catalogue;
    EXPECT_EQ(catalogue.reply(), "[]");
}
