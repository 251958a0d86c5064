/*
 * Builds small trees of files and folders in the simulated store and reads them back as raw
 * directory bytes, as file content and through path lookups. The bytes are decoded here from fixed
 * offsets in 32-byte entries, so a shifted field in the store shows up as a wrong value. The
 * number returned when a disk, folder or file is added ties the calls together: it is the cluster
 * written in the entry, the address passed to folderImage and read, and the key for entryOffset.
 * The remaining tests cover the name rules and the generated content, which need no store.
 */
#include "SimFileSystem.h"

#include <gtest/gtest.h>

using namespace quorral;
using namespace quorral::sim;

namespace {

// The seconds are even because an entry holds them halved; an odd value could not come back equal.
const DateTime kDate{2024, 5, 1, 8, 30, 0};

// Reads the low byte first, so E8 03 gives 1000. Without the unsigned casts a byte such as 0xE8
// could widen to a negative number and set all the upper bits. Both at and at + 1 must lie inside
// the bytes.
unsigned le16(const Bytes& bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// One directory entry read field by field as the gateway's entry reader does.
struct Decoded {
    std::string name;
    std::string extension;
    bool folder;
    std::uint32_t cluster;
    std::uint32_t size;
    DateTime created;
};

// Needs a whole 32-byte entry, since the size reaches up to byte 31. Name and extension keep their
// padding spaces, which is why the tests compare with "DATA    " and not "DATA".
Decoded decode(const Bytes& entry) {
    Decoded d;
    d.name = entry.substr(0, 8);
    d.extension = entry.substr(8, 3);
    d.folder = entry[11] == 0x10;
    // The cluster is split: the low half is at 26, the high half at 20. Cluster 65538 is stored as
    // 2 and 1, giving 2 + (1 << 16).
    d.cluster = le16(entry, 26) + (le16(entry, 20) << 16);
    d.size = le16(entry, 28) + (le16(entry, 30) << 16);
    const unsigned date = le16(entry, 16);
    const unsigned time = le16(entry, 14);
    // The date packs years since 1980, month and day as 7, 4 and 5 bits; the time packs hour,
    // minute and half seconds as 5, 6 and 5. For kDate the date is 44 * 512 + 5 * 32 + 1 = 22689
    // and the time 8 * 2048 + 30 * 32 = 17344.
    d.created = DateTime{static_cast<int>((date >> 9) & 127) + 1980,
                         static_cast<int>((date >> 5) & 15),
                         static_cast<int>(date & 31),
                         static_cast<int>((time >> 11) & 31),
                         static_cast<int>((time >> 5) & 63),
                         static_cast<int>(time & 31) * 2};
    return d;
}

}  // namespace

TEST(SimFileSystem, FolderImageHoldsShortNameEntriesThenTheEndMarker) {
    SimFileSystem files(4096);
    const auto root = files.addDisk(0, kDate);
    const auto report = files.addFile(root, "REPORT.TXT", 1234, kDate, SimContent::text(1));
    // The highest month, day, hour, minute and even second, so a field packed one bit too narrow
    // would lose its top bit here.
    const auto data = files.addFolder(root, "DATA", DateTime{2023, 12, 31, 23, 59, 58});
    files.addFile(data, "L1.KVL", 70000, kDate, SimContent::pattern(2));

    const Bytes image = files.folderImage(root);
    // Two entries take 64 bytes, yet the image is padded to the full cluster size given to the
    // constructor.
    ASSERT_EQ(image.size(), 4096u);
    const Decoded first = decode(image.substr(0, 32));
    EXPECT_EQ(first.name, "REPORT  ");
    EXPECT_EQ(first.extension, "TXT");
    EXPECT_FALSE(first.folder);
    EXPECT_EQ(first.cluster, report);
    EXPECT_EQ(first.size, 1234u);
    EXPECT_EQ(first.created, kDate);
    const Decoded second = decode(image.substr(32, 32));
    EXPECT_EQ(second.name, "DATA    ");
    EXPECT_EQ(second.extension, "   ");
    EXPECT_TRUE(second.folder);
    EXPECT_EQ(second.size, 0u);
    EXPECT_EQ(second.created, (DateTime{2023, 12, 31, 23, 59, 58}));
    // Entries are 32 bytes, so the one after the second starts at 64; a zero first byte there ends
    // the list.
    EXPECT_EQ(image[64], '\0');

    // A subfolder starts with "." (itself) and ".." (0: the root).
    const Bytes sub = files.folderImage(data);
    EXPECT_EQ(decode(sub.substr(0, 32)).name, ".       ");
    EXPECT_EQ(decode(sub.substr(0, 32)).cluster, data);
    EXPECT_EQ(decode(sub.substr(32, 32)).name, "..      ");
    EXPECT_EQ(decode(sub.substr(32, 32)).cluster, 0u);
    // The file is the third entry, after the two dot entries. Its size needs both halves: 70000 =
    // 65536 + 4464.
    EXPECT_EQ(decode(sub.substr(64, 32)).size, 70000u);
    EXPECT_EQ(files.entryOffset(data, files.find(data, "L1.KVL")->address), 64u);
}

TEST(SimFileSystem, ClustersAboveSixteenBitsUseTheHighHalf) {
    Bytes entry;
    // The size is the largest that 32 bits hold, so a sign slip in either half would show.
    const auto raw = SimFileSystem::directoryEntry({"BIG.DAT", false, 65538, 0xFFFFFFFF, kDate});
    entry.assign(raw.begin(), raw.end());
    EXPECT_EQ(decode(entry).cluster, 65538u);
    EXPECT_EQ(decode(entry).size, 0xFFFFFFFFu);
}

// Removing a file overwrites the first byte of its entry with 0xE5 and leaves the slot in place.
// Closing the gap would move B.TXT from 32 to 0 and change offsets a reader may already hold.
TEST(SimFileSystem, DeletedEntriesKeepTheirPlace) {
    SimFileSystem files;
    const auto root = files.addDisk(0, kDate);
    files.addFile(root, "A.TXT", 10, kDate, SimContent::zero());
    const auto b = files.addFile(root, "B.TXT", 20, kDate, SimContent::zero());
    EXPECT_TRUE(files.remove(root, "A.TXT"));
    EXPECT_FALSE(files.remove(root, "A.TXT"));
    const Bytes image = files.folderImage(root);
    EXPECT_EQ(static_cast<unsigned char>(image[0]), 0xE5);
    EXPECT_EQ(decode(image.substr(32, 32)).cluster, b);
    EXPECT_EQ(files.entryOffset(root, b), 32u);
    EXPECT_EQ(files.list(root).size(), 1u);
    // An address that belongs to nothing yields no value at all, unlike a read past the end of a
    // folder, which yields an empty one.
    EXPECT_FALSE(files.read(files.find(root, "B.TXT")->address + 1000, 0, 10));
}

TEST(SimFileSystem, LargeFoldersSpanSeveralClusters) {
    SimFileSystem files(8192);
    const auto root = files.addDisk(0, kDate);
    // A cluster of 8192 bytes holds 256 entries, so 300 files fill the first and take 44 places in
    // the second.
    for (int i = 0; i < 300; ++i) files.addFile(root, "F" + std::to_string(i) + ".BIN", 1, kDate, SimContent::zero());
    const auto firstRead = files.read(root, 0, 8192);
    ASSERT_EQ(firstRead->size(), 8192u);
    // A zero first byte anywhere in the full cluster would end the list early and hide the files
    // after it.
    for (std::size_t at = 0; at < 8192; at += 32) EXPECT_NE((*firstRead)[at], '\0');
    const auto secondRead = files.read(root, 8192, 8192);
    ASSERT_EQ(secondRead->size(), 8192u);
    // Entry 299 is the last file, at 43 * 32 = 1376 in the second cluster; the end marker follows
    // at 1408.
    EXPECT_NE((*secondRead)[(299 - 256) * 32], '\0');
    EXPECT_EQ((*secondRead)[(300 - 256) * 32], '\0');
    EXPECT_EQ(files.read(root, 16384, 8192)->size(), 0u);
}

TEST(SimFileSystem, NamesAndPaths) {
    for (const char* good : {"L0001.KVL", "A", "ABCDEFGH.XYZ", "R-1_2.WA"})
        EXPECT_TRUE(SimFileSystem::validName(good, false)) << good;
    // These break the 8.3 lengths, leave the name or extension empty, add a second dot, or use a
    // space or one of the characters that frame commands: comma, semicolon and "#".
    for (const char* bad : {"", "ABCDEFGHI.TXT", "A.TEXT", "A.", ".A", "A B.TXT", "A,B.TXT", "A;B", "#A", "A.B.C"}) {
        EXPECT_FALSE(SimFileSystem::validName(bad, false)) << bad;
    }
    EXPECT_FALSE(SimFileSystem::validName("DIR.X", true));
    SimFileSystem files;
    const auto deep = files.makeFolders(1, "/DATA/2024", kDate);
    EXPECT_EQ(files.pathOf(deep), "/DATA/2024");
    EXPECT_EQ(files.folderAt(1, "/DATA/2024/"), deep);
    EXPECT_EQ(files.diskOf(deep), 1);
    EXPECT_FALSE(files.folderAt(0, "/DATA"));
    files.addFile(deep, "X.TXT", 1, kDate, SimContent::zero());
    EXPECT_THROW(files.addFile(deep, "X.TXT", 1, kDate, SimContent::zero()), std::invalid_argument);
    // A file in the middle of a path is not replaced by a folder; the call throws.
    EXPECT_THROW(files.makeFolders(1, "/DATA/2024/X.TXT/Y", kDate), std::invalid_argument);
    // The year field counts from 1980, so an earlier date has no encoding and is refused.
    EXPECT_THROW(files.addFile(deep, "OLD.TXT", 1, DateTime{1979, 12, 31}, SimContent::zero()), std::invalid_argument);
}

TEST(SimFileSystem, GeneratedContentIsStableWhereverItIsRead) {
    for (const auto& content : {SimContent::pattern(7), SimContent::text(3), SimContent::literal("hello world")}) {
        // The arguments are file size, offset and count; the count of 100 is cut to the 11 bytes
        // that exist.
        const Bytes whole = content.read(11, 0, 100);
        EXPECT_EQ(whole.size(), 11u);
        EXPECT_EQ(content.read(11, 3, 5), whole.substr(3, 5));
        EXPECT_EQ(content.read(1000, 0, 11), content.read(11, 0, 11));  // growing keeps the earlier bytes
        EXPECT_EQ(content.read(11, 11, 5), "");
    }
    EXPECT_NE(SimContent::pattern(7).read(64, 0, 64), SimContent::pattern(8).read(64, 0, 64));
    // Each line is 24 bytes: the seed in four digits, " line ", a 13-digit line number and the
    // newline. Two lines make the 48 bytes read.
    EXPECT_EQ(SimContent::text(3).read(48, 0, 48), "0003 line 0000000000000\n0003 line 0000000000001\n");
    EXPECT_EQ(SimContent::fromJson(Json{{"base64", "aGk="}}, 0).read(2, 0, 2), "hi");
    EXPECT_THROW(SimContent::fromJson("random", 0), std::invalid_argument);
}

// fitsEntry is looser than validName: separators such as "/", ";" and "," pass as long as the
// parts fit the 8 and 3 byte fields. In "...KVL" the last dot splits, leaving ".." as the name.
TEST(SimFileSystem, NamesTakenAsIsReachTheDirectoryEntriesUnchanged) {
    for (const char* fits : {"a/b.KVL", "X;Y.KV", "...KVL", "A,B"}) EXPECT_TRUE(SimFileSystem::fitsEntry(fits, false)) << fits;
    EXPECT_TRUE(SimFileSystem::fitsEntry("../..", true));
    for (const char* refused : {"", ".KVL", "ABCDEFGHI.KVL", "A.KVLX"}) {
        EXPECT_FALSE(SimFileSystem::fitsEntry(refused, false)) << refused;
    }
    // A leading 0xE5 would make the entry look deleted. The literal is split because "\xE5A" would
    // read the A as a further hex digit.
    EXPECT_FALSE(SimFileSystem::fitsEntry("\xE5" "A", false));
    EXPECT_FALSE(SimFileSystem::fitsEntry("ABCDEFGHI", true));

    SimFileSystem files;
    const auto root = files.addDisk(0, kDate);
    SimFileItem hostile;
    // The elements are taken whole, the last as the file and the one before as its folder, so the
    // slashes inside them do not split into further folders.
    hostile.names = {"../..", "a/b.KVL"};
    hostile.size = 10;
    const auto file = files.add(hostile, kDate, 1);
    const auto up = files.find(root, "../..");
    ASSERT_TRUE(up && up->folder);
    const Bytes image = files.folderImage(up->address);
    const Decoded entry = decode(image.substr(64, 32));
    EXPECT_EQ(entry.name, "a/b     ");
    EXPECT_EQ(entry.extension, "KVL");
    EXPECT_EQ(entry.cluster, file);
    EXPECT_EQ(decode(files.folderImage(root).substr(0, 32)).name, "../..   ");
    // The same item again names the same folder and a taken file name.
    EXPECT_THROW(files.add(hostile, kDate, 1), std::invalid_argument);
}
