/*
 * Drives the simulated instrument's setup commands the way the gateway does: a command goes in
 * through the rig's host, and the reply text or the raw image bytes are checked. Images are built
 * by SimSetupStore, uploaded or preconfigured, loaded by name with #7,LS and read back with
 * readSetup, which shows which setup is active. One test stores a setup as a file on the 742's
 * setup disk instead, and another checks how upload heads are recognised in partial input.
 */
#include "SimSetupCommands.h"

#include "sim/SimHost.h"

#include <gtest/gtest.h>

using namespace quorral;
using namespace quorral::sim;
using namespace quorral::sim::test;

namespace {

// The active setup as the gateway reads it: its length, then the 9-byte head
// and the image, read until length + 9 bytes have come.
Bytes readSetup(SimRig& rig) {
    // The third field of the reply is the image length without the head, so a 2048-byte image
    // means 2057 bytes on the wire. A reply with fewer fields makes at() throw and ends the test.
    const auto fields = replyFields(rig.text("#4,4,?;"));
    const std::size_t length = std::stoul(fields.at(2));
    // The reply is binary, so it is only sent for here and then collected in chunks by length.
    rig.host.send("#4,4;");
    Bytes buffer;
    while (buffer.size() < length + 9) buffer += rig.endpoint.read(64, 3000);
    // The loop stops at the first chunk that reaches the total, so this check catches surplus
    // bytes in that chunk.
    EXPECT_EQ(buffer.size(), length + 9);
    return buffer.substr(9);
}

}  // namespace

TEST(SimSetupCommands, ActiveSetupComesAfterANineByteHead) {
    SimInstrumentConfig config = instrumentConfig("561");
    config.setups = {{"ROAD1", 2048}, {"NIGHT", 100}};
    config.activeSetup = "ROAD1";
    SimRig rig(config);
    const Bytes image = readSetup(rig);
    EXPECT_EQ(image.size(), 2048u);
    EXPECT_EQ(SimSetupStore::nameOf(image), "ROAD1");
    // Behind the gateway's 32-byte file header the type is LE16 at offset 64.
    const Bytes file = SimSetupStore::fileHeader() + image;
    EXPECT_EQ(file.substr(0, 6), "Ludvue");
    // Offset 64 of the file is offset 32 of the image. The low byte comes first: 49 + 256 * 2 =
    // 561.
    EXPECT_EQ(static_cast<unsigned char>(file[64]) + 256 * static_cast<unsigned char>(file[65]), 561);
    // The explicit length of 6 keeps the terminating NUL in the comparison.
    EXPECT_EQ(file.substr(34, 6), Bytes("ROAD1\0", 6));

    EXPECT_EQ(rig.text("#7,LS,NIGHT;"), "#7,LS;");
    EXPECT_EQ(SimSetupStore::nameOf(readSetup(rig)), "NIGHT");
    // A name that is not stored answers with a question mark, and the read below shows that NIGHT
    // stays active.
    EXPECT_EQ(rig.text("#7,LS,NONE;"), "#7,LS,?;");
    EXPECT_EQ(SimSetupStore::nameOf(readSetup(rig)), "NIGHT");
}

TEST(SimSetupCommands, UploadHeadEndsInACommaAndItsBytesFollowInPieces) {
    SimRig rig(instrumentConfig("738"));
    const Bytes image = SimSetupStore::makeImage("CITY", 738, 5120, 42);
    const std::string upload = "#9,2,5120," + image;
    EXPECT_EQ(rig.host.exchange(upload, 20000), "#9;");
    EXPECT_EQ(readSetup(rig), image);
    EXPECT_EQ(rig.host.exchange(upload, 20000), "#9,?;");  // stored already, no overwrite
    const Bytes changed = SimSetupStore::makeImage("CITY", 738, 1000, 43);
    // With 4 in place of 2 the same name is overwritten, here by a shorter image.
    EXPECT_EQ(rig.host.exchange("#9,4,1000," + changed, 20000), "#9;");
    // Loading another setup first means the later read of CITY has to come from the store, not
    // from what was active before.
    EXPECT_EQ(rig.text("#7,LS,SETTINGS;"), "#7,LS;");
    EXPECT_EQ(SimSetupStore::nameOf(readSetup(rig)), "SETTINGS");
    EXPECT_EQ(rig.text("#7,LS,CITY;"), "#7,LS;");
    EXPECT_EQ(readSetup(rig), changed);
    const auto entries = rig.endpoint.traffic().entries();
    EXPECT_EQ(entries[0].text, "#9,2,5120,");
    EXPECT_EQ(entries[0].payload, image);
}

TEST(SimSetupCommands, UploadHeadsAreRecognisedOnlyWhenWhole) {
    // Zero means the text may still grow into a head, a positive value is the head's length
    // including its last comma, and no value means it can't be an upload.
    EXPECT_EQ(setupUploadHeadLength("#9,2,51"), 0u);
    EXPECT_EQ(setupUploadHeadLength("#9,2,5120,xyz"), 10u);
    EXPECT_EQ(setupUploadHeadLength("#"), 0u);
    EXPECT_FALSE(setupUploadHeadLength("#9;"));
    EXPECT_FALSE(setupUploadHeadLength("#1,N?;"));
    EXPECT_EQ(setupUploadPayloadLength("#9,4,1000,"), 1000u);
}

TEST(SimSetupCommands, The742StoresSetupsAsFilesOnItsSetupDisk) {
    SimInstrumentConfig config = instrumentConfig("742");
    config.setups = {{"ROAD1", 512}};
    SimRig rig(config);
    // The steps of the gateway's upload to the setup disk.
    const auto working = replyFields(rig.text("#D,d,?;"));
    const auto setup = replyFields(rig.text("#D,s,?;"));
    EXPECT_NE(working[3], setup[3]);
    // The upload goes to the disk selected at that moment, so the setup disk is selected first and
    // the working disk restored afterwards.
    EXPECT_EQ(rig.text("#D,d," + setup[2] + "," + setup[3] + ";"), "#D,d;");
    EXPECT_EQ(rig.text("#D,e,ROAD1.KVT;"), "#D,e;");
    // The 32-byte header and the 4064-byte image give the 4096 bytes announced in the write
    // command.
    const Bytes file = SimSetupStore::fileHeader() + SimSetupStore::makeImage("ROAD1", 742, 4064, 9);
    ASSERT_EQ(file.size(), 4096u);
    EXPECT_EQ(rig.host.exchange("#D,w,ROAD1.KVT,4096,2;" + file, 20000), "#D,w;");
    EXPECT_EQ(rig.text("#D,d," + working[2] + "," + working[3] + ";"), "#D,d;");

    EXPECT_EQ(rig.text("#7,LS,ROAD1;"), "#7,LS;");
    // The header belongs to the file only; the active setup is read back without it.
    EXPECT_EQ(readSetup(rig), file.substr(32));
    const bool listed = rig.instrument->withState(
        [](SimState& state) { return state.files.find(state.setupFolder, "ROAD1.KVT").has_value(); });
    EXPECT_TRUE(listed);
}
