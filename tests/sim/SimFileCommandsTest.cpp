/*
 * Checks the #D file commands of a simulated instrument against the FAT-style folder layout that
 * the replies carry. A folder is read like a file, by disk and address; its payload is a row of
 * 32-byte entries, and the address taken from an entry serves for the next read or folder change.
 * Replies with data give the real offset and length in a head, which the tests compare along with
 * the payload. The effects of deleting, writing and recording are checked by reading the disk
 * again through the same commands.
 */
#include "SimFileCommands.h"

#include "Device/Disconnected.h"
#include "sim/SimHost.h"

#include <gtest/gtest.h>

using namespace quorral;
using namespace quorral::sim;
using namespace quorral::sim::test;

namespace {

SimFileItem file(std::string path, std::uint64_t size, std::optional<SimContent> content = std::nullopt) {
    SimFileItem plan;
    plan.path = std::move(path);
    plan.size = size;
    plan.content = std::move(content);
    return plan;
}

// The folder /DATA is not created separately; it comes from the paths of its two files, and /SETUP
// appears in the root without being listed here.
SimInstrumentConfig withFiles() {
    SimInstrumentConfig config = instrumentConfig("742");
    config.files = {file("/REPORT.TXT", 1234, SimContent::text(5)), file("/DATA/L0001.KVL", 300000),
                    file("/DATA/L0002.KVL", 40)};
    return config;
}

// Takes the low byte first by walking from the highest byte down: D2 04 00 00 gives 0x4D2, or
// 1234. The caller must make sure that the bytes from at to at + 3 exist.
std::uint32_t le32(const Bytes& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The address is split in the entry: bytes 26 and 27 hold the low half and 20 and 21 the high
// half, each low byte first. With 5 in byte 26 and 1 in byte 20 it is 5 + 65536 = 65541.
std::uint32_t clusterOf(const Bytes& entry) {
    return (static_cast<unsigned char>(entry[26]) | (static_cast<unsigned char>(entry[27]) << 8)) |
           ((static_cast<unsigned char>(entry[20]) | (static_cast<unsigned char>(entry[21]) << 8)) << 16);
}

}  // namespace

TEST(SimFileCommands, WorkingAndSetupDiskGiveDiskAndFolderWithATrailingField) {
    SimRig rig(withFiles());
    const auto working = replyFields(rig.text("#D,d,?;"));
    ASSERT_EQ(working.size(), 5u);
    EXPECT_EQ(working[2], "0");
    EXPECT_EQ(working[3], std::to_string(rig.workingFolder()));
    EXPECT_EQ(working[4], "/");
    const auto setup = replyFields(rig.text("#D,s,?;"));
    ASSERT_EQ(setup.size(), 5u);
    EXPECT_EQ(setup[4], "/SETUP");
}

TEST(SimFileCommands, FolderReadOf8192BytesListsTheTreeFromItsAddresses) {
    SimRig rig(withFiles());
    const std::string root = std::to_string(rig.workingFolder());
    const auto listing = rig.host.counted("#D,r,0," + root + ",0,8192;");
    EXPECT_EQ(listing.head, "#D,r,0," + root + ",0,8192;");
    ASSERT_EQ(listing.payload.size(), 8192u);
    // REPORT.TXT, DATA, SETUP, then the end marker.
    EXPECT_EQ(listing.payload.substr(0, 11), "REPORT  TXT");
    EXPECT_EQ(le32(listing.payload, 28), 1234u);
    EXPECT_EQ(listing.payload.substr(32, 11), "DATA       ");
    // Byte 11 of a FAT entry holds its attributes, and 0x10 marks a folder.
    EXPECT_EQ(listing.payload[32 + 11], 0x10);
    EXPECT_EQ(listing.payload[96], '\0');

    const std::string data = std::to_string(clusterOf(listing.payload.substr(32, 32)));
    const auto sub = rig.host.counted("#D,r,0," + data + ",0,8192;");
    EXPECT_EQ(sub.payload.substr(0, 1), ".");
    // The first two entries of a subfolder stand for itself and its parent, so files begin at 2 *
    // 32 = 64.
    EXPECT_EQ(sub.payload.substr(64, 11), "L0001   KVL");
    EXPECT_EQ(le32(sub.payload, 64 + 28), 300000u);
    EXPECT_EQ(sub.payload.substr(96, 11), "L0002   KVL");
}

TEST(SimFileCommands, FileReadsGiveTheContentFromWholeWords) {
    SimRig rig(withFiles());
    const std::string address = std::to_string(rig.address("REPORT.TXT"));
    const Bytes whole = SimContent::text(5).read(1234, 0, 1234);
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
        std::string head;
        Bytes payload;
    };
    // Reads start at an even offset: 101 becomes 100 and the length grows to 65 so that the end
    // stays at 165. Past the end the length shrinks, as from 4096 to 1234 - 1200 = 34. The head
    // reports these corrected numbers, not the asked ones.
    for (const Case& c :
         {Case{0, 1234, "#D,r,0," + address + ",0,1234;", whole},
          Case{100, 64, "#D,r,0," + address + ",100,64;", whole.substr(100, 64)},
          Case{101, 64, "#D,r,0," + address + ",100,65;", whole.substr(100, 65)},
          Case{1200, 4096, "#D,r,0," + address + ",1200,34;", whole.substr(1200)},
          Case{1234, 10, "#D,r,0," + address + ",1234,0;", ""}, Case{0, 0, "#D,r,0," + address + ",0,0;", ""}}) {
        const auto reply = rig.host.counted("#D,r,0," + address + "," + std::to_string(c.offset) + "," +
                                            std::to_string(c.length) + ";");
        EXPECT_EQ(reply.head, c.head);
        EXPECT_EQ(reply.payload, c.payload) << c.offset;
    }
    // An address that belongs to nothing gives length 0 and no question mark, unlike a folder
    // change to the same address.
    EXPECT_EQ(rig.host.counted("#D,r,0,99999,0,64;").head, "#D,r,0,99999,0,0;");
}

TEST(SimFileCommands, LargeBlocksArriveWholeAndPayloadMayHoldSeparators) {
    SimInstrumentConfig config = instrumentConfig("561");
    config.files = {file("/BIG.BIN", 300000)};
    SimRig rig(config);
    const std::string address = std::to_string(rig.address("BIG.BIN"));
    const auto block = rig.host.counted("#D,r,0," + address + ",131072,131072;");
    EXPECT_EQ(block.payload.size(), 131072u);
    // A semicolon inside the data means that a reader must go by the count in the head and cannot
    // look for an end sign.
    EXPECT_NE(block.payload.find(';'), Bytes::npos);
    const Bytes expected = rig.instrument->withState([](SimState& state) {
        return *state.files.read(state.files.find(state.workingFolder, "BIG.BIN")->address, 131072, 131072);
    });
    EXPECT_EQ(block.payload, expected);
}

TEST(SimFileCommands, FolderChangeAndDelete) {
    SimRig rig(withFiles());
    const std::uint32_t root = rig.workingFolder();
    const auto listing = rig.host.counted("#D,r,0," + std::to_string(root) + ",0,8192;");
    const std::string data = std::to_string(clusterOf(listing.payload.substr(32, 32)));

    EXPECT_EQ(rig.text("#D,d,0," + data + ";"), "#D,d;");
    EXPECT_EQ(replyFields(rig.text("#D,d,?;"))[3], data);
    EXPECT_EQ(replyFields(rig.text("#D,d,?;"))[4], "/DATA");
    EXPECT_EQ(rig.text("#D,e,L0001.KVL;"), "#D,e;");
    EXPECT_EQ(rig.text("#D,e,L0001.KVL;"), "#D,e,?;");
    EXPECT_EQ(rig.text("#D,e,REPORT.TXT;"), "#D,e,?;");  // not in this folder
    const auto after = rig.host.counted("#D,r,0," + data + ",0,8192;");
    // Deleting overwrites the first name byte with 0xE5 and leaves the entry in its slot, so
    // L0002.KVL stays at 96.
    EXPECT_EQ(static_cast<unsigned char>(after.payload[64]), 0xE5);
    EXPECT_EQ(after.payload.substr(96, 11), "L0002   KVL");

    // Refused in turn are another disk, an unknown address, a field that is no number and the
    // address of a file.
    for (const std::string& refused :
         std::vector<std::string>{"#D,d,1," + data + ";", "#D,d,0,99999;", "#D,d,0,x;",
                                  "#D,d,0," + std::to_string(rig.address("L0002.KVL")) + ";"}) {
        EXPECT_EQ(rig.text(refused), "#D,d,?;") << refused;
    }
    EXPECT_EQ(rig.text("#D,d,0," + std::to_string(root) + ";"), "#D,d;");
    EXPECT_EQ(rig.text("#D,e,DATA;"), "#D,e,?;");  // folders are not deleted
}

TEST(SimFileCommands, FileWriteTakesItsBytesAfterTheHead) {
    SimRig rig(withFiles());
    // The content holds a semicolon, a comma, a # and a zero byte, so it must be taken by its
    // announced 207 bytes and not searched for an end.
    const Bytes content = Bytes("A;B,C#\0", 7) + Bytes(200, 'x');
    const std::string command = "#D,w,NEW.BIN," + std::to_string(content.size()) + ",2;";
    EXPECT_EQ(rig.host.exchange(command + content), "#D,w;");
    const std::string address = std::to_string(rig.address("NEW.BIN"));
    EXPECT_EQ(rig.host.counted("#D,r,0," + address + ",0,1000;").payload, content);
    EXPECT_EQ(rig.host.exchange(command + content), "#D,w,?;");  // the name is taken
    EXPECT_EQ(rig.endpoint.traffic().commands().back(), command);
}

TEST(SimFileCommands, TheFileBeingRecordedGrowsAndItsEntryFollows) {
    SimInstrumentConfig config = withFiles();
    config.loggerBytesPerSecond = 1000;
    config.audio = true;
    config.audioBytesPerSecond = 8000;
    SimRig rig(config);
    EXPECT_EQ(rig.text("#7,LB;"), "#7,LB;");
    EXPECT_EQ(rig.text("#D,L;"), "#D,L;");
    rig.host.send("#1,S1;");
    // At 1000 bytes per second, 2500 ms give 2500 bytes; the audio file at 8000 reaches 20000.
    rig.clock->advance(std::chrono::milliseconds(2500));
    EXPECT_EQ(rig.text("#7,LB;"), "#7,LB,L0001;");
    EXPECT_EQ(rig.text("#7,LW;"), "#7,LW,R0001;");

    auto record = replyFields(rig.text("#D,L;"));
    ASSERT_EQ(record.size(), 7u);
    EXPECT_EQ(record[2], "L0001.KVL");
    EXPECT_EQ(record[3], "2500");
    EXPECT_EQ(replyFields(rig.text("#D,W;"))[3], "20000");

    // The size the gateway reads from the entry: "#D,d,?;" field 3, then one
    // 32-byte entry whose head and bytes fit one packet.
    const std::string folder = replyFields(rig.text("#D,d,?;"))[3];
    rig.clock->advance(std::chrono::seconds(1));
    // Field 6 is the offset of the file's own entry in the folder, so this reads just that entry.
    // It gives 3500, as the clock has moved one second since field 3 was read.
    rig.host.send("#D,r,0," + folder + "," + record[6] + ",32;");
    const Bytes packet = rig.endpoint.read(64, 1000);
    const auto start = packet.find(';') + 1;
    ASSERT_EQ(packet.size(), start + 32);
    EXPECT_EQ(le32(packet, start + 28), 3500u);
    EXPECT_EQ(clusterOf(packet.substr(start)), std::stoul(record[4]));

    rig.host.send("#1,S0;");
    // After the stop, time no longer adds bytes: the size stays 3500, and a read of 4000 gives no
    // more.
    rig.clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(rig.text("#7,LB;"), "#7,LB;");
    record = replyFields(rig.text("#D,L;"));
    EXPECT_EQ(record[3], "3500");
    const auto data = rig.host.counted("#D,r,0," + record[4] + ",0,4000;");
    EXPECT_EQ(data.payload.size(), 3500u);

    rig.host.send("#1,S1;");
    EXPECT_EQ(rig.text("#7,LB;"), "#7,LB,L0002;");
    // The state query: last field 0 while the file is being recorded, else 1.
    const std::string recorded = std::to_string(rig.address("L0002.KVL"));
    const std::string closed = std::to_string(rig.address("L0001.KVL"));
    // The clock has not moved since this recording began, so its size is still 0.
    EXPECT_EQ(rig.text("#D,R,0," + recorded + ",0,0;"), "#D,R,0," + recorded + ",0,0;");
    EXPECT_EQ(rig.text("#D,R,0," + closed + ",0,0;"), "#D,R,0," + closed + ",3500,1;");
    EXPECT_EQ(rig.text("#D,R,0," + folder + ",0,0;"), "#D,R,?;");
    EXPECT_EQ(rig.text("#D,R,0,99999,0,0;"), "#D,R,?;");
    EXPECT_EQ(rig.text("#D,e,L0002.KVL;"), "#D,e,?;");  // being recorded
    EXPECT_EQ(rig.text("#D,e,L0001.KVL;"), "#D,e;");
}
