/*
 * Runs folder parsing against FakeFolders, which answers reads from byte images kept by folder
 * address and notes each read, so the tests can check both the resulting tree and the exact
 * requests that led to it. A parse puts its tree into a static cache under the name given to the
 * FakeFolders, and the static lookups work from that cache without being handed a device. A lookup
 * therefore needs an earlier parse, and tests take different names to keep their trees apart. The
 * last test swaps the fake for a simulated instrument and deletes a file by its path.
 */
#include "FolderParser.h"

#include "Device/UsbConnection.h"
#include "Device/connectionFactory.h"
#include "SimScenario.h"
#include "dirEntry.h"
#include "fakeFolders.h"
#include "testSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include "common/wholeNumber.h"

using namespace quorral;
using quorral::test::DirEntry;
using quorral::test::fileEntry;
using quorral::test::folderEntry;
using quorral::test::folderImage;
using quorral::test::FakeFolders;
using testing::ElementsAre;

namespace {

// Root (address 2): R1.TXT, folder A (A1.TXT), folder B (B1.TXT, folder C (C1.TXT)).
void nestedTree(FakeFolders& fs) {
    // The second argument of folderEntry is the address under which the subfolder's own image is
    // stored, so B with 20 leads to images[20]. The fourth argument of fileEntry is the size that
    // turns up as 1 in the JSON below.
    fs.images[2] = folderImage({fileEntry("R1", "TXT", 100, 1), folderEntry("A", 10), folderEntry("B", 20)});
    fs.images[10] = folderImage({folderEntry(".", 10), folderEntry("..", 0), fileEntry("A1", "TXT", 101, 1)});
    fs.images[20] = folderImage({folderEntry(".", 20), folderEntry("..", 0), fileEntry("B1", "TXT", 102, 1),
                                 folderEntry("C", 30)});
    fs.images[30] = folderImage({fileEntry("C1", "TXT", 103, 1)});
}

// Paths are read from shared records that the flat view rewrites, so the result depends on which
// call ran last.
std::vector<std::string> names(const std::vector<DeviceFilePtr>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f->fullPath());
    return out;
}

std::vector<std::string> names(const Json& flat) {
    std::vector<std::string> out;
    for (const auto& r : flat) out.push_back(r["name"]);
    return out;
}

}  // namespace

TEST(FolderParser, BuildsTheTreeAndItsThreeViews) {
    FakeFolders fs("views-1");
    nestedTree(fs);
    FolderParser parser(2, fs);

    const auto tree = parser.parseFolder();
    ASSERT_EQ(tree->folders.size(), 2u);
    EXPECT_EQ(tree->folders[0].first, "A");
    EXPECT_EQ(tree->folders[1].first, "B");
    EXPECT_EQ(tree->folder("B")->address, 20);
    EXPECT_EQ(tree->folder("B")->folder("C")->address, 30);
    // After a parse alone, paths are relative to the listing root.
    EXPECT_EQ(tree->files.at(0)->fullPath(), "R1.TXT");
    EXPECT_EQ(tree->folder("B")->folder("C")->files.at(0)->fullPath(), "B/C/C1.TXT");
    // Both sides are pointers, so equality means that the cache holds the very tree that was
    // returned.
    EXPECT_EQ(FolderParser::lastParseResult("views-1"), tree);

    // At each level the subfolders come before the folder's own files: B yields C1.TXT from C
    // first, then B1.TXT, and R1.TXT of the root ends the list.
    EXPECT_THAT(names(parser.FolderFlatAsJson()), ElementsAre("/A/A1.TXT", "/B/C/C1.TXT", "/B/B1.TXT", "/R1.TXT"));
    EXPECT_EQ(parser.FolderTreeAsJson().dump(),
              R"({"A":{".":[{"name":"A1.TXT","size":1,"dateCreated":"2024-01-01 00:00:00","type":"TXT"}]},)"
              R"("B":{"C":{".":[{"name":"C1.TXT","size":1,"dateCreated":"2024-01-01 00:00:00","type":"TXT"}]},)"
              R"(".":[{"name":"B1.TXT","size":1,"dateCreated":"2024-01-01 00:00:00","type":"TXT"}]},)"
              R"(".":[{"name":"R1.TXT","size":1,"dateCreated":"2024-01-01 00:00:00","type":"TXT"}]})");

    const auto flat = parser.FolderFlat();
    EXPECT_THAT(names(flat), ElementsAre("/A/A1.TXT", "/B/C/C1.TXT", "/B/B1.TXT", "/R1.TXT"));
    // The last record is R1.TXT. Its path is now "/", while after the plain parse its full path
    // had no leading slash.
    EXPECT_EQ(flat.back()->path(), "/");
    // The records are the cached ones, not copies.
    EXPECT_EQ(flat.back(), FolderParser::lastParseResult("views-1")->files.at(0));

    // A filter that passes nothing keeps every folder in the tree record,
    // and still sets the path of every file in FolderFlat.
    const FileFilter none({"NOTHING"});
    EXPECT_TRUE(parser.FolderFlatAsJson(none).empty());
    EXPECT_TRUE(parser.FolderFlat(none).empty());
    EXPECT_EQ(FolderParser::lastParseResult("views-1")->folder("A")->files.at(0)->path(), "/A");
    EXPECT_EQ(parser.FolderTreeAsJson(none).dump(), R"({"A":{".":[]},"B":{"C":{".":[]},".":[]},".":[]})");

    // Every view read the instrument again.
    EXPECT_EQ(std::count(fs.reads.begin(), fs.reads.end(), FakeFolders::Read{2, 0, 8192}), 7);
}

TEST(FolderParser, EmptyRootGivesOnlyAnEmptyFileList) {
    FakeFolders fs("views-2");
    fs.images[2] = folderImage({});
    FolderParser parser(2, fs);
    EXPECT_EQ(parser.FolderTreeAsJson().dump(), R"({".":[]})");
    EXPECT_TRUE(parser.FolderFlatAsJson().empty());
    EXPECT_TRUE(parser.FolderFlat().empty());
}

TEST(FolderParser, ReadsFolderDataByWhatArrivedAndStopsAtTheEndMark) {
    using Read = FakeFolders::Read;
    const auto entries = [](int count, std::uint32_t firstCluster) {
        std::vector<DirEntry> out;
        for (int i = 0; i < count; ++i) out.push_back(fileEntry("F" + std::to_string(i), "KVL", firstCluster + i));
        return out;
    };
    // Each row lists the expected reads as folder address, offset and requested length. An entry
    // takes 32 bytes, so a full reply of 8192 bytes holds 256 entries. The file count covers the
    // root folder alone.
    const struct {
        const char* what;
        std::function<void(FakeFolders&)> setUp;
        std::vector<Read> reads;
        std::size_t files;
        bool logsEntryError;
    } cases[] = {
        {"end mark in the middle of a reply",
         [&](FakeFolders& fs) {
             // folderImage closes its list with an end mark, so AFTER lies behind that mark and
             // must not be counted: 3 files, not 4, and no second read.
             auto image = folderImage(entries(3, 100));
             fs.images[2] = image + fileEntry("AFTER", "TXT", 200).bytes();
         },
         {{2, 0, 8192}},
         3,
         false},
        {"a full reply without end mark is followed at 8192",
         [&](FakeFolders& fs) { fs.images[2] = folderImage(entries(300, 100)); },
         {{2, 0, 8192}, {2, 8192, 8192}},
         300,
         false},
        {"a short reply is followed where it ended",
         [&](FakeFolders& fs) {
             // 200 entries fill 6400 bytes. The limit lets 128 of them arrive first, and the other
             // 72 come with the read at 4096. Going on at 8192, the requested length, would lose
             // them.
             fs.images[2] = folderImage(entries(200, 100));
             fs.replyLimit = 4096;
         },
         {{2, 0, 8192}, {2, 4096, 8192}},
         200,
         false},
        {"a reply cut inside an entry: the piece is logged and the next read starts after it",
         [&](FakeFolders& fs) {
             // Byte 40 lies 8 bytes into the second entry. The first reply thus gives one whole
             // entry and a piece, and since the next read starts at 40, the split entry is never
             // put together and one file remains.
             const auto image = folderImage(entries(2, 100));
             fs.scripted[2] = {image.substr(0, 40), image.substr(40)};
         },
         {{2, 0, 8192}, {2, 40, 8192}},
         1,
         true},
        {"an empty reply is asked again at the same offset",
         [&](FakeFolders& fs) {
             // Scripted replies are used up before the image is served, so two empty ones precede
             // the real data. That stays within the three repeats a read is allowed, hence three
             // reads at offset 0 and no error.
             fs.images[2] = folderImage(entries(1, 100));
             fs.scripted[2] = {Bytes(), Bytes()};
         },
         {{2, 0, 8192}, {2, 0, 8192}, {2, 0, 8192}},
         1,
         false},
        {"deleted, dot and dot-dot entries are left out; a subfolder's dot entries lead nowhere",
         [&](FakeFolders& fs) {
             // In a FAT directory a first byte of 0xE5 marks an entry as deleted while its other
             // bytes stay readable, so the parser has to look at that byte to leave the file out.
             auto deleted = fileEntry("GONE", "TXT", 150).bytes();
             deleted[0] = static_cast<char>(0xE5);
             fs.images[2] = folderEntry(".", 2).bytes() + folderEntry("..", 0).bytes() + deleted +
                            folderImage({folderEntry("SUB", 9), fileEntry("KEPT", "TXT", 151)});
             // Following either dot entry would show up as a further read. The expected reads hold
             // folders 2 and 9 once each.
             fs.images[9] = folderImage({folderEntry(".", 9), folderEntry("..", 2)});
         },
         {{2, 0, 8192}, {9, 0, 8192}},
         1,
         false},
        {"an entry with an invalid date is logged and skipped",
         [&](FakeFolders& fs) {
             // A FAT date packs month and day, both counted from 1, so a field of 0 is no date.
             // GOOD behind it must still be read.
             auto bad = fileEntry("BAD", "TXT", 150);
             bad.date = 0;
             fs.images[2] = folderImage({bad, fileEntry("GOOD", "TXT", 151)});
         },
         {{2, 0, 8192}},
         1,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A log for each case keeps an error from one row from satisfying the check of the next.
        quorral::test::CapturedLog log;
        FakeFolders fs("reads");
        c.setUp(fs);
        const auto tree = FolderParser(2, fs).parseFolder();
        EXPECT_EQ(fs.reads, c.reads);
        EXPECT_EQ(tree->files.size(), c.files);
        EXPECT_EQ(log.contains("ERROR - Error parsing file in folder at address 2 with error: "), c.logsEntryError)
            << testing::PrintToString(log.lines());
    }
}

TEST(FolderParser, BoundedReading) {
    quorral::test::CapturedLog log;
    {
        SCOPED_TRACE("replies that stay empty fail the parse and keep the cached tree");
        FakeFolders fs("bounded-1");
        fs.images[2] = folderImage({fileEntry("A", "TXT", 100)});
        FolderParser(2, fs).parseFolder();
        const auto before = FolderParser::lastParseResult("bounded-1");
        // Five empty replies are queued, but the parser gives up after four, so the good image is
        // never reached in this parse.
        fs.scripted[2] = {Bytes(), Bytes(), Bytes(), Bytes(), Bytes()};
        fs.reads.clear();
        EXPECT_THROW(FolderParser(2, fs).parseFolder(), std::runtime_error);
        EXPECT_EQ(fs.reads.size(), 4u);  // the read and three repeats
        // The cache is replaced only by a parse that succeeds: the same tree object is still there
        // after the throw.
        EXPECT_EQ(FolderParser::lastParseResult("bounded-1"), before);
    }
    {
        SCOPED_TRACE("a failed read ends the parse");
        FakeFolders fs("bounded-2");
        // std::nullopt scripts a read that fails. Unlike an empty reply, it is not something to
        // wait out, and as nothing was parsed under this name before, the cache has no tree to
        // return.
        fs.scripted[2] = {std::nullopt};
        EXPECT_THROW(FolderParser(2, fs).parseFolder(), std::runtime_error);
        EXPECT_EQ(FolderParser::lastParseResult("bounded-2"), nullptr);
    }
    {
        SCOPED_TRACE("a folder entry that leads back to a folder on the way is not read again");
        FakeFolders fs("bounded-3");
        fs.images[2] = folderImage({folderEntry("SUB", 9), fileEntry("A", "TXT", 100)});
        // LOOP points at address 2, the root that is still being read. The entry is dropped from
        // the tree and logged, while B beside it is kept, so a loop costs one entry and not the
        // whole folder.
        fs.images[9] = folderImage({folderEntry("LOOP", 2), fileEntry("B", "TXT", 101)});
        const auto tree = FolderParser(2, fs).parseFolder();
        EXPECT_EQ(fs.reads.size(), 2u);
        EXPECT_EQ(tree->folder("SUB")->files.size(), 1u);
        EXPECT_EQ(tree->folder("SUB")->folder("LOOP"), nullptr);
        EXPECT_TRUE(log.contains("with error: folder LOOP leads back"));
    }
    {
        SCOPED_TRACE("folders deeper than 32 levels are not read");
        FakeFolders fs("bounded-4");
        // The chain runs from address 100 to 139. With the root as level 0, level 32 is address
        // 132, so 133 and those after it are never requested.
        for (std::uint32_t level = 0; level < 40; ++level) {
            fs.images[100 + level] = folderImage({folderEntry("D", 101 + level)});
        }
        const auto tree = FolderParser(100, fs).parseFolder();
        EXPECT_EQ(fs.reads.size(), 33u);  // the root and 32 levels below it
        int depth = 0;
        // The loop has no body: each step moves down one D and counts it, until folder("D")
        // returns null.
        for (const FolderTree* at = tree.get(); (at = at->folder("D")) != nullptr;) ++depth;
        EXPECT_EQ(depth, 32);
    }
    {
        SCOPED_TRACE("a folder that never brings an end mark ends at 65536 entries");
        FakeFolders fs("bounded-5");
        std::string full;
        // 256 entries fill a reply of 8192 bytes exactly and leave no room for an end mark.
        for (int i = 0; i < 256; ++i) full += fileEntry("X", "", 100).bytes();
        // 300 replies are more than the limit needs: 65536 entries divided by 256 for each reply
        // gives the 256 reads expected below. The files share one name and are still all counted.
        fs.scripted[2] = std::deque<std::optional<Bytes>>(300, full);
        const auto tree = FolderParser(2, fs).parseFolder();
        EXPECT_EQ(fs.reads.size(), 256u);
        EXPECT_EQ(tree->files.size(), 65536u);
    }
}

TEST(FolderParser, LookupsWalkTheCachedTree) {
    FakeFolders fs("lookup-S");
    fs.images[2] = folderImage({fileEntry("A", "TXT", 100), folderEntry("SUB", 9), fileEntry("Z", "TXT", 101)});
    fs.images[9] = folderImage({fileEntry("B", "TXT", 102), folderEntry("DEEP", 12)});
    fs.images[12] = folderImage({fileEntry("C", "TXT", 103)});
    FolderParser(2, fs).parseFolder();

    // A path is split at its slashes and the text before the first one is ignored. "SUB/A.TXT"
    // therefore finds A.TXT in the root, and "A.TXT" without a slash finds nothing. Names are
    // case-sensitive, and a folder, as in "/SUB", is not an available file.
    const struct {
        const char* path;
        bool available;
    } availability[] = {
        {"/SUB/B.TXT", true},   {"/SUB/C.TXT", false}, {"/NONE/B.TXT", false}, {"/A.TXT/B.TXT", false},
        {"SUB/A.TXT", true},    {"/sub/b.txt", false}, {"/SUB", false},        {"/SUB/DEEP/C.TXT", true},
        {"/./A.TXT", false},    {"A.TXT", false},
    };
    for (const auto& c : availability) EXPECT_EQ(FolderParser::isFileAvailable("lookup-S", c.path), c.available) << c.path;

    // A file in the root gives no folder number, while one in a subfolder gives the address of the
    // folder that holds it.
    EXPECT_EQ(FolderParser::getFileFolder("lookup-S", "/A.TXT"), std::nullopt);
    EXPECT_EQ(FolderParser::getFileFolder("lookup-S", "/SUB/B.TXT"), 9);
    EXPECT_EQ(FolderParser::getFileFolder("lookup-S", "/SUB/DEEP/C.TXT"), 12);
    // A folder that is not in the tree makes getFileFolder throw, where isFileAvailable answers
    // false for the same kind of path.
    for (const char* failing : {"/./A.TXT", "/NONE/A.TXT", "//A.TXT", "A.TXT"}) {
        EXPECT_THROW(FolderParser::getFileFolder("lookup-S", failing), FolderLookupError) << failing;
    }
    // The loop above has already shown that this path throws, so this block only has to compare
    // the message.
    try {
        FolderParser::getFileFolder("lookup-S", "/./A.TXT");
    } catch (const FolderLookupError& e) {
        EXPECT_STREQ(e.what(), "Folder structure corrupted");
    }
    // With no tree cached under the name, even isFileAvailable throws, so false is kept for a
    // known tree without the file.
    EXPECT_THROW(FolderParser::isFileAvailable("never-parsed", "/A.TXT"), FolderLookupError);
    EXPECT_THROW(FolderParser::getFileFolder("never-parsed", "/A.TXT"), FolderLookupError);

    // A new parse replaces the whole entry.
    fs.images[2] = folderImage({fileEntry("A", "TXT", 100)});
    FolderParser(2, fs).parseFolder();
    // The image of folder 9 still exists, but no entry of the new root leads to it.
    EXPECT_FALSE(FolderParser::isFileAvailable("lookup-S", "/SUB/B.TXT"));
    EXPECT_THROW(FolderParser::getFileFolder("lookup-S", "/SUB/B.TXT"), FolderLookupError);
}

TEST(FolderParser, ListsASimulatedInstrumentAndDeletesAFileInASubfolder) {
    quorral::test::CapturedLog log;
    const auto plan = sim::parseScenario("742:4711");
    sim::SimScenario scenario(plan, sim::SimScenario::clockFor(plan, true));
    const auto& device = scenario.devices().front();
    auto link = std::make_shared<UsbConnection>(nullptr, device.endpoint, device.endpoint);
    // The callable takes a duration and returns at once, so pauses passed to it cost the test no
    // time.
    auto commands = connectionFactory([](std::chrono::milliseconds) {})
                        .createConnection(device.type, link, std::make_shared<LogEnabler>());
    const auto root = parseInteger(commands->getWorkingDisk()->folder());

    FolderParser parser(root, *commands);
    // The simulated instrument may list further files, so the check asks for a superset. This call
    // also fills the cache before the deletion.
    EXPECT_THAT(names(parser.FolderFlatAsJson()),
                testing::IsSupersetOf({"/REPORTS/R0001.TXT", "/L0001.KVL", "/L0002.KVL", "/R0002.WAV"}));

    FolderParser::installFolderLocator();
    const auto deleted = commands->deleteFile("/REPORTS/R0001.TXT");
    // The default locator is static state. It is cleared straight after the deletion, before the
    // result is checked, so that it does not reach other tests.
    connectionHelper::setDefaultFolderLocator(nullptr);
    EXPECT_EQ(deleted, true);
    // Availability is answered from the cached tree, so the deletion becomes visible only after a
    // new parse.
    parser.parseFolder();
    EXPECT_FALSE(FolderParser::isFileAvailable("4711", "/REPORTS/R0001.TXT"));
    EXPECT_TRUE(FolderParser::isFileAvailable("4711", "/L0001.KVL"));
    EXPECT_FALSE(log.contains("ERROR")) << testing::PrintToString(log.lines());
}
