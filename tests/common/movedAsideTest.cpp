/*
 * Checks that a database file and its companions move aside together or not at all. Each case
 * builds its own temporary folder, takes the set of names in it and calls moveAside. A successful
 * move must leave just the new names, with the contents carried over. A refused one must throw
 * and, where the main file was present, leave names and main content as they were.
 */
#include "common/movedAside.h"

#include "common/sqliteDb.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace quorral;
using quorral::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Directory iteration has no fixed order; a set makes two listings comparable.
std::set<std::string> names(const TempDir& dir) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir.path())) found.insert(entry.path().filename().string());
    return found;
}

// A name whose moved-aside form just fits a file name, while that of its
// companions does not: their move fails, whoever runs the test.
const std::string longName = std::string(228, 'n');

}  // namespace

TEST(MovedAside, ADatabaseGoesWithTheCompanionsPresentOrStaysWhenOneCannotGo) {
    struct Case {
        const char* what;
        std::string name;
        std::set<std::string> companions;  // present beside the file
        bool file;                         // the file itself is there
        bool moved;
    };
    const Case cases[] = {
        {"file alone", "catalogue.db", {}, true, true},
        {"journal and write-ahead log", "catalogue.db", {"-journal", "-wal"}, true, true},
        {"no file", "catalogue.db", {"-wal"}, false, false},
        {"a companion that cannot be moved", longName, {"-journal"}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path file = dir / c.name;
        if (c.file) dir.write(c.name, "main");
        // A companion holds its own suffix as content, so that a swap of "-journal" and "-wal"
        // would show when the moved files are read.
        for (const auto& suffix : c.companions) dir.write(c.name + suffix, suffix);
        const auto before = names(dir);
        if (!c.moved) {
            EXPECT_THROW(moveAside(file, databaseCompanions), fs::filesystem_error);
            if (c.file) {
                EXPECT_EQ(quorral::test::readFile(file), "main");
                EXPECT_EQ(names(dir), before);  // nothing left apart
            }
            continue;
        }
        const fs::path target = moveAside(file, databaseCompanions);
        EXPECT_EQ(target.parent_path(), dir.path());
        EXPECT_TRUE(target.filename().string().starts_with(c.name + ".damaged-")) << target;
        // The whole folder is compared with this set, so an old name left behind fails just as a
        // missing companion does.
        std::set<std::string> expected{target.filename().string()};
        for (const auto& suffix : c.companions) {
            expected.insert(target.filename().string() + suffix);
            EXPECT_EQ(quorral::test::readFile(target.string() + suffix), suffix);
        }
        EXPECT_EQ(names(dir), expected);
        EXPECT_EQ(quorral::test::readFile(target), "main");
    }
}
