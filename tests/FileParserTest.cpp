/*
 * Builds raw directory entries with DirEntry, has FileFactory parse them and compares the
 * resulting file field by field. There are three outcomes: a normal file or folder, a placeholder
 * for a deleted entry, and an exception for an impossible time or an entry that is too short. The
 * deletion mark is looked at before anything else, so a deleted entry never throws for its other
 * content.
 */
#include "FileParser.h"

#include "dirEntry.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace quorral;
using quorral::test::DirEntry;

namespace {

struct Expected {
    std::string name;
    std::string extension;
    long long size;
    bool folder;
    DateTime created;
    // Wider than 32 bits signed, since the largest cluster, like the largest size, is 4294967295.
    long long cluster;
};

// Starts from the defaults of DirEntry, so a case states only what matters to it. As the results
// show, an untouched entry is FILE.TXT with size 1, cluster 2 and the date 1 January 2024.
DirEntry with(const std::function<void(DirEntry&)>& change) {
    DirEntry e;
    change(e);
    return e;
}

}  // namespace

TEST(FileFactory, ReadsEachFieldOfAnEntry) {
    const DateTime jan1{2024, 1, 1, 0, 0, 0};
    // Only an attribute of exactly 0x10 makes a folder; 0x30 and 0x11 contain that bit and still
    // give files. Time 0xBF7D splits into hour 23, minute 59 and a seconds field of 29, which
    // counts in twos and gives 58. Date 0x0021 is year 0 (1980), month 1, day 1. Cluster
    // 0x00010002 joins two halves: 65536 + 2 = 65538.
    const struct {
        const char* what;
        // The name with a NUL inside is built with an explicit length of 8, as it would otherwise
        // end at the NUL. Its literal is split after \x1c so that the B is not read as another hex
        // digit.
        std::string bytes;
        Expected expected;
    } cases[] = {
        {"name and extension with blanks", with([](DirEntry& e) { e.name = "REPORT"; e.ext = "TXT"; e.size = 1234; }).bytes(),
         {"REPORT.TXT", "TXT", 1234, false, jan1, 2}},
        {"an empty file keeps its extension", with([](DirEntry& e) { e.name = "REPORT"; e.ext = "TXT"; e.size = 0; }).bytes(),
         {"REPORT.TXT", "TXT", 0, false, jan1, 2}},
        {"a folder of size 0 gets none",
         with([](DirEntry& e) { e.name = "DATA"; e.ext = "TXT"; e.size = 0; e.attribute = 0x10; }).bytes(),
         {"DATA", "", 0, true, jan1, 2}},
        {"white space removed inside", with([](DirEntry& e) { e.name = "AB CD"; e.ext = "X Y"; }).bytes(),
         {"ABCD.XY", "XY", 1, false, jan1, 2}},
        {"blank extension leaves the dot", with([](DirEntry& e) { e.name = "NAME"; e.ext = ""; }).bytes(),
         {"NAME.", "", 1, false, jan1, 2}},
        {"dot entry", with([](DirEntry& e) { e.name = "."; e.ext = ""; e.size = 0; e.attribute = 0x10; }).bytes(),
         {".", "", 0, true, jan1, 2}},
        {"dot-dot entry", with([](DirEntry& e) { e.name = ".."; e.ext = ""; e.size = 0; e.attribute = 0x10; }).bytes(),
         {"..", "", 0, true, jan1, 2}},
        {"ISO 8859-1 name byte", with([](DirEntry& e) { e.name = "CAF\xE9"; }).bytes(),
         {"CAF\xC3\xA9.TXT", "TXT", 1, false, jan1, 2}},
        {"tab, 0x1C, 0x85 and 0xA0 are white space; NUL stays",
         with([](DirEntry& e) { e.name = std::string("A\t\x1c" "B\x85\xA0\0D", 8); }).bytes(),
         {std::string("AB\0D.TXT", 8), "TXT", 1, false, jan1, 2}},
        {"attribute 0x30 is a file", with([](DirEntry& e) { e.attribute = 0x30; }).bytes(),
         {"FILE.TXT", "TXT", 1, false, jan1, 2}},
        {"attribute 0x11 is a file", with([](DirEntry& e) { e.attribute = 0x11; }).bytes(),
         {"FILE.TXT", "TXT", 1, false, jan1, 2}},
        {"earliest date, latest time",
         with([](DirEntry& e) { e.date = 0x0021; e.time = 0xBF7D; }).bytes(),
         {"FILE.TXT", "TXT", 1, false, DateTime{1980, 1, 1, 23, 59, 58}, 2}},
        {"both cluster halves and the largest size",
         with([](DirEntry& e) { e.cluster = 0x00010002; e.size = 0xFFFFFFFF; }).bytes(),
         {"FILE.TXT", "TXT", 4294967295LL, false, jan1, 65538}},
        {"largest cluster", with([](DirEntry& e) { e.cluster = 0xFFFFFFFF; }).bytes(),
         {"FILE.TXT", "TXT", 1, false, jan1, 4294967295LL}},
        {"29 February of a leap year", with([](DirEntry& e) { e.date = DirEntry::dateOf(2024, 2, 29); }).bytes(),
         {"FILE.TXT", "TXT", 1, false, DateTime{2024, 2, 29, 0, 0, 0}, 2}},
    };
    const FileFactory factory;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = factory.parseBytes(c.bytes);
        // Stops here on a placeholder, whose fields would only add misleading failures.
        ASSERT_TRUE(file->exists());
        EXPECT_EQ(file->name, c.expected.name);
        EXPECT_EQ(file->extension, c.expected.extension);
        EXPECT_EQ(file->size, c.expected.size);
        EXPECT_EQ(file->isFolder(), c.expected.folder);
        EXPECT_EQ(file->creationDate, c.expected.created);
        EXPECT_EQ(file->_address, c.expected.cluster);
        EXPECT_EQ(file->path(), "");
    }
}

TEST(FileFactory, DeletedEntryGivesThePlaceholderWhateverElseItHolds) {
    DirEntry e;
    e.date = 0;  // an invalid date is not even read
    std::string bytes = e.bytes();
    // 0xE5 in the first byte is the FAT mark of a deleted entry.
    bytes[0] = static_cast<char>(0xE5);
    const auto file = FileFactory().parseBytes(bytes);
    EXPECT_FALSE(file->exists());
    EXPECT_EQ(file->text(), "None file");
    EXPECT_EQ(file->shortText(), "None");
    EXPECT_EQ(file->size, -1);
    EXPECT_EQ(file->creationDate, (DateTime{1, 1, 1, 0, 0, 0}));
    // Five bytes are enough when the first is the deletion mark, while an entry without it must
    // have its full length.
    EXPECT_FALSE(FileFactory().parseBytes(bytes.substr(0, 5))->exists());
}

TEST(FileFactory, RefusesDatesAndTimesThatNameNoRealTimeAndShortEntries) {
    // A date packs the years since 1980 from bit 9, the month from bit 5 and the day below; (44 <<
    // 9) | (13 << 5) | 1 is day 1 of month 13 in 2024. A time has the hour from bit 11, the minute
    // from bit 5 and the seconds halved, so a field of 30 would mean second 60.
    const struct {
        const char* what;
        unsigned date;
        unsigned time;
    } invalid[] = {
        {"all-zero date (month 0)", 0x0000, 0},
        {"month 13", (44u << 9) | (13u << 5) | 1u, 0},
        {"day 0", DirEntry::dateOf(2024, 5, 0), 0},
        {"31 April", DirEntry::dateOf(2024, 4, 31), 0},
        {"29 February 2023", DirEntry::dateOf(2023, 2, 29), 0},
        {"hour 24", DirEntry::dateOf(2024, 5, 1), 24u << 11},
        {"minute 60", DirEntry::dateOf(2024, 5, 1), 60u << 5},
        {"seconds field 30", DirEntry::dateOf(2024, 5, 1), 30u},
    };
    const FileFactory factory;
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.what);
        DirEntry e;
        e.date = c.date;
        e.time = c.time;
        EXPECT_THROW(factory.parseBytes(e.bytes()), ConversionError);
    }
    // One byte short of the 32 of a directory entry.
    EXPECT_THROW(factory.parseBytes(DirEntry().bytes().substr(0, 31)), std::out_of_range);
}
