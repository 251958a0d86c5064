/*
 * Tests the life of a download row: startDownloadRow creates or refreshes it, readDownloadRow
 * finds it by key, and finishDownloadRow marks it done once the caller's completion step has
 * returned. The tests work on a real SQLite file in a temporary directory and look at the results
 * through separate read-only connections, so they see committed state. They also follow the two
 * neighbouring tables that a finish touches, the user's requests and the sync dates.
 */
#include "autoFileDownload/downloadRows.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace quorral;
using quorral::test::TempDir;

namespace {

// Path, serial and creation time identify a file together; the first test changes the time alone
// and gets a second row.
const DownloadRowKey key{"/L001/M001.WAV", "12345", "2024-05-06 07:08:09"};

// A catalogue with the instrument's sync row and one user request for the
// file.
struct Catalogue {
    TempDir dir;
    // Built from dir, which therefore has to be declared first.
    std::filesystem::path path = dir / "database.db";

    Catalogue() {
        init_database(path);
        Database db = openCatalogue(path);
        run(db, "INSERT INTO syncdate (device_serial, lastSyncDate, lastAutoFileDownloadedDate) VALUES (?, ?, ?)",
            {key.device_serial, nullptr, nullptr});
        run(db, "INSERT INTO userRequestedFile (device_serial, path) VALUES (?, ?)",
            {key.device_serial, key.onDevicePath});
    }

    // The size is a parameter so that a later start can report a different one.
    NewDownloadRow fresh(long long size = 100) const {
        return {"KV 742", size, (dir / "afd" / "M001_2024-05-06_07-08-09.WAV").string(), 7};
    }

    std::vector<File> rows() {
        // A connection of its own, so what another one has written but not yet committed is not
        // visible here.
        Database db(path, OpenMode::readOnly);
        return selectFiles(db, " FROM file ORDER BY id", {});
    }

    // Gives nullopt both when there is no row and when the column is NULL; the tests rely on the
    // first for a removed request and on the second for an unset date.
    std::optional<std::string> text(const std::string& sql) {
        Database db(path, OpenMode::readOnly);
        return selectText(db, sql, {});
    }
};

TEST(DownloadRows, StartMakesOneRowPerFileAndRefreshesItOnTheNextStart) {
    Catalogue catalogue;
    const auto fresh = catalogue.fresh();
    EXPECT_EQ(startDownloadRow(catalogue.path, key, FileStatus::Current, fresh), fresh.afdPath);

    // A later start keeps the row and its local path, whatever path it
    // would give a new row.
    NewDownloadRow elsewhere = catalogue.fresh(250);
    elsewhere.afdPath = (catalogue.dir / "other" / "M001.WAV").string();
    // The size goes from 100 to 250 and the status from Current to Downloading, while the returned
    // path is still that of the first start.
    EXPECT_EQ(startDownloadRow(catalogue.path, key, FileStatus::Downloading, elsewhere), fresh.afdPath);

    auto rows = catalogue.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, FileStatus::Downloading);
    EXPECT_EQ(rows[0].onDeviceSize, 250);
    EXPECT_EQ(rows[0].afdPath, fresh.afdPath);
    EXPECT_EQ(rows[0].deviceType, "KV 742");
    EXPECT_EQ(rows[0].fileAddressOnDevice, 7);
    EXPECT_FALSE(rows[0].dateDownloaded);
    EXPECT_EQ(readDownloadRow(catalogue.path, key).id, rows[0].id);

    // The same path with another creation time is another file.
    DownloadRowKey recreated = key;
    recreated.date_created = "2024-05-07 07:08:09";
    NewDownloadRow second = catalogue.fresh();
    // afdPath is a UNIQUE column, so the second row needs a local path of its own.
    second.afdPath += ".2";
    startDownloadRow(catalogue.path, recreated, FileStatus::Downloading, second);
    EXPECT_EQ(catalogue.rows().size(), 2u);
}

TEST(DownloadRows, FinishSaysDownloadedOnlyOnceTheCopyIsComplete) {
    struct Case {
        const char* started;
        bool mirrored;
        const char* finished;
        std::optional<std::string> lastMirrored;
    };
    // A row started as Downloading ends as Downloaded, while one started as Current stays Current.
    // The last mirrored date takes the file's creation time, not the time of the download, and
    // stays unset when the copy was not a mirrored one.
    const Case cases[] = {
        {FileStatus::Downloading, true, FileStatus::Downloaded, key.date_created},
        {FileStatus::Downloading, false, FileStatus::Downloaded, std::nullopt},
        {FileStatus::Current, true, FileStatus::Current, key.date_created},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.started) + (c.mirrored ? " mirrored" : ""));
        Catalogue catalogue;
        startDownloadRow(catalogue.path, key, c.started, catalogue.fresh());
        bool completed = false;
        const File row = finishDownloadRow(catalogue.path, key, c.mirrored, [&](const File& found) {
            // Other connections still see the row unfinished while the copy
            // is being completed.
            EXPECT_EQ(catalogue.rows().at(0).status, c.started);
            EXPECT_EQ(found.afdPath, catalogue.fresh().afdPath);
            completed = true;
        });
        EXPECT_TRUE(completed);
        EXPECT_EQ(row.status, c.finished);
        ASSERT_TRUE(row.dateDownloaded);
        const File stored = catalogue.rows().at(0);
        EXPECT_EQ(stored.status, c.finished);
        EXPECT_EQ(stored.dateDownloaded, row.dateDownloaded);
        // Finishing also removes the user's request for the file, whether the copy was mirrored or
        // not.
        EXPECT_FALSE(catalogue.text("SELECT id FROM userRequestedFile"));
        EXPECT_EQ(catalogue.text("SELECT lastAutoFileDownloadedDate FROM syncdate"), c.lastMirrored);
    }
}

TEST(DownloadRows, AnIncompleteCopyOrAMissingRowLeavesTheCatalogueAsItWas) {
    Catalogue catalogue;
    EXPECT_THROW(
        {
            try {
                readDownloadRow(catalogue.path, key);
            } catch (const std::runtime_error& e) {
                // The message is checked here and the exception passed on, so that EXPECT_THROW
                // can check its type.
                EXPECT_STREQ(e.what(), "Downloaded file dbEntry not found");
                throw;
            }
        },
        std::runtime_error);
    bool called = false;
    // Without a row there is nothing to complete, so the completion step must not be called.
    EXPECT_THROW(finishDownloadRow(catalogue.path, key, true, [&](const File&) { called = true; }),
                 std::runtime_error);
    EXPECT_FALSE(called);

    startDownloadRow(catalogue.path, key, FileStatus::Downloading, catalogue.fresh());
    // A completion step that throws must leave no part of the finish behind: status, download
    // date, request and sync date are compared below with what the start left.
    EXPECT_THROW(finishDownloadRow(catalogue.path, key, true,
                                   [](const File&) { throw std::runtime_error("incomplete copy"); }),
                 std::runtime_error);
    const File stored = catalogue.rows().at(0);
    EXPECT_EQ(stored.status, FileStatus::Downloading);
    EXPECT_FALSE(stored.dateDownloaded);
    EXPECT_TRUE(catalogue.text("SELECT id FROM userRequestedFile"));
    EXPECT_FALSE(catalogue.text("SELECT lastAutoFileDownloadedDate FROM syncdate"));
}

}  // namespace
