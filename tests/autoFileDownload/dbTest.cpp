/*
 * Checks that init_database gives an older catalogue the indexes its lookups need and leaves its
 * rows alone. The test builds the file table by hand with one row in it, runs init_database on the
 * same path, and then asks SQLite how it would carry out three selections on that table.
 */
#include "autoFileDownload/db.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorral;
using quorral::test::TempDir;

namespace {

// SQLite's plan for a selection, its steps joined.
std::string planOf(Database& db, const std::string& sql) {
    // EXPLAIN QUERY PLAN makes SQLite describe the selection without running it, so the ?
    // placeholders can stay unbound.
    Statement plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
    // Column 3 of a plan row is its readable detail, for example SEARCH file USING INDEX and the
    // index name.
    std::string steps;
    while (plan.step()) steps += plan.columnText(3) + "; ";
    return steps;
}

}  // namespace

TEST(Catalogue, AnExistingCatalogueGetsTheIndexesOfItsLookupsAtOpen) {
    TempDir dir;
    {
        // A catalogue as made before the indexes.
        Database db = openCatalogue(dir / "database.db");
        db.exec("CREATE TABLE file (id INTEGER PRIMARY KEY AUTOINCREMENT, onDevicePath TEXT NOT NULL, "
                "date_created TEXT NOT NULL, device_serial TEXT NOT NULL, deviceType TEXT NOT NULL, "
                "afdPath TEXT UNIQUE NOT NULL, onDeviceSize INTEGER NOT NULL, status TEXT NOT NULL, "
                "dateDownloaded TEXT, fileAddressOnDevice INTEGER NOT NULL, fileDiskOnDevice INTEGER NOT NULL)");
        run(db,
            "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, onDeviceSize, status, afdPath, "
            "dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {"/A.KVL", "2024-01-01 00:00:00", "12345", "742", 10, FileStatus::Downloaded, "/store/A.KVL", nullptr, 7,
             0});
    }
    // The block above has closed its connection by now, and the path holds a catalogue that
    // already has a file table.
    init_database(dir / "database.db");
    Database db = openCatalogue(dir / "database.db");
    const std::vector<std::string> lookups = {
        "SELECT * FROM file WHERE onDevicePath = ? AND device_serial = ? AND date_created = ?",
        "SELECT * FROM file WHERE status = ? AND device_serial = ? AND onDevicePath = ?",
        "SELECT * FROM file WHERE device_serial = ? AND (status = ? OR status = ?)",
    };
    for (const auto& lookup : lookups) {
        const std::string plan = planOf(db, lookup);
        // A full table scan names no index, so this fails when a lookup has none to use; the
        // message then shows the plan SQLite chose.
        EXPECT_NE(plan.find("INDEX file_by_"), std::string::npos) << lookup << ": " << plan;
    }
    // The rows are as they were.
    const auto rows = selectFiles(db, " FROM file", {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].onDevicePath, "/A.KVL");
}
