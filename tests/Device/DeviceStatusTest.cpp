/*
 * Checks how a device turns instrument replies into a status record, the rounding and period rules
 * behind that record, and the check and upload of a setup. The fixture tests script replies on the
 * link, call the device and then compare the commands it sent, so the order of the queries is part
 * of what they fix. Forgetting the link's record clears the sent commands but leaves the scripted
 * replies, so a second call can still be answered by an earlier script. The rules for rounding and
 * periods are tested as plain functions, without a device.
 */
#include "Device/DeviceStatus.h"

#include "Device/DeviceFixture.h"
#include "common/jsonText.h"

using namespace quorral;
using namespace quorral::test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// A setup file of `size` bytes made for instrument type `type`.
std::string setupFor(unsigned type, std::size_t size = 96) {
    // The size has to be at least 66, because the type goes into bytes 64 and 65. For 742, which
    // is 0x02E6, these become 0xE6 and 0x02.
    std::string bytes(size, '\x01');
    bytes[64] = static_cast<char>(type & 0xff);
    bytes[65] = static_cast<char>(type >> 8);
    return bytes;
}

}  // namespace

TEST_F(DeviceTest, TheStatusRecordHasItsTwelveKeysInOrderAndAsksSlowFactsOnce) {
    auto device = make("12345", "742");
    link->reply("#7,NS;", "#7,NS,512;").reply("#1,W?;", "#1,W1.04;").reply("#7,UN;", "#7,UN,North gate;");
    link->reply("#7,NF;", "#7,NF,64;").reply("#1,S?;", "#1,S1;").reply("#1,M?;", "#1,M6;");
    link->reply("#1,D?;", "#1,D15m;").reply("#7,BS;", "#7,BS,87,1;");

    const auto first = device->get_device_status();
    // The derived values: 512 / 2048 is 0.25 MB, rounded to 0.2; 64 of 512 is 12.5 %, rounded to
    // 12; "15m" is 15 * 60 = 900 seconds.
    EXPECT_EQ(replyText(first),
              R"({"serial": "12345", "type": "KV 742A", "deviceName": "North gate", "firmware": "1.04", )"
              R"("battery": 87, "memorySize": 0.2, "memoryFree": 12, "measurementStatus": "start", )"
              R"("measurementType": "FFT", "intPeriod": 900, "pellora": false, "status": "ok"})");
    EXPECT_THAT(link->sent(), ElementsAre("#7,NS;", "#1,W?;", "#7,UN;", "#7,NF;", "#1,S?;", "#1,M?;", "#1,D?;", "#7,BS;"));

    link->forget();
    link->reply("#1,S?;", "#1,S0;").reply("#1,M?;", "#1,M77;").reply("#7,BS;", linkFailure("no readsingle data"));
    const auto second = device->get_device_status();
    // Memory size, firmware and name are remembered from the first call. Free memory, state, type,
    // period and battery can change, so they are asked again.
    EXPECT_THAT(link->sent(), ElementsAre("#7,NF;", "#1,S?;", "#1,M?;", "#1,D?;", "#7,BS;"));
    EXPECT_EQ(second["measurementStatus"], "stopped");
    EXPECT_EQ(second["measurementType"], "unknown type");
    // A failed battery read leaves a null in the record instead of failing the whole call.
    EXPECT_TRUE(second["battery"].is_null());
    EXPECT_EQ(second["deviceName"], "North gate");
}

TEST_F(DeviceTest, AStatusThatCannotBeComputedFailsAndKeepsWhatItLearned) {
    auto device = make("12345", "742");
    link->reply("#7,NS;", "#7,NS,0;").reply("#1,W?;", "#1,W1.04;").reply("#7,UN;", "#7,UN,North gate;");
    link->reply("#7,NF;", "#7,NF,64;").reply("#1,S?;", "#1,S1;").reply("#1,M?;", "#1,M6;").reply("#1,D?;", "#1,D1x;");

    // The call fails, yet firmware and name stay learned: the next call skips "#1,W?;" and
    // "#7,UN;". The size of 0 is not kept, so "#7,NS;" is asked again.
    EXPECT_ANY_THROW(device->get_device_status());  // a memory size of 0

    link->forget();
    link->reply("#7,NS;", "#7,NS,2048;");
    EXPECT_THROW(device->get_device_status(), std::invalid_argument);  // "1x" is no period
    EXPECT_THAT(link->sent(), ElementsAre("#7,NS;", "#7,NF;", "#1,S?;", "#1,M?;", "#1,D?;"));
}

// Ties tell this rule from rounding half up: 12.5 goes down to 12 while 37.5 goes up to 38, and
// 0.25 MB becomes 0.2 while 0.75 MB becomes 0.8.
TEST(DeviceStatusRules, RoundingGoesHalfToEven) {
    const struct {
        long long size;
        long long free;
        double megabytes;
        long long percent;
    } cases[] = {
        {512, 128, 0.2, 25},    // 0.25 MB
        {512, 64, 0.2, 12},     // 12.5 %
        {1536, 120, 0.8, 8},    // 0.75 MB; 7.8125 %
        {2048, 1792, 1.0, 88},  // 87.5 %
        {8, 3, 0.0, 38},        // 37.5 %
        {30720, 0, 15.0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.free));
        EXPECT_DOUBLE_EQ(memoryMegabytes(c.size), c.megabytes);
        EXPECT_EQ(freeMemoryPercent(c.free, c.size), c.percent);
    }
    EXPECT_THROW(freeMemoryPercent(1, 0), std::invalid_argument);

    const struct {
        const char* period;
        long long seconds;
    } periods[] = {{"0", 0}, {"1s", 1}, {"15m", 900}, {"2h", 7200}, {"90s", 90}};
    for (const auto& p : periods) EXPECT_EQ(integrationPeriodSeconds(p.period), p.seconds) << p.period;
    // A unit is required even after a valid number, so "15" fails; "0" above is accepted without
    // one.
    for (const char* bad : {"", "s", "15", "15x", "1.5m", "m15"}) {
        EXPECT_ANY_THROW(integrationPeriodSeconds(bad)) << "'" << bad << "'";
    }
}

TEST_F(DeviceTest, ASetupFitsOnlyTheTypeItWasMadeFor) {
    const struct {
        std::string type;
        unsigned setupType;
        bool fits;
    } cases[] = {
        {"742", 742, true}, {"746", 742, false}, {"742", 7464, false}, {"7464", 7464, true}, {"0742", 742, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " / " + std::to_string(c.setupType));
        CapturedLog caseLog;
        auto device = make("1", c.type, std::make_shared<ScriptedLink>());
        // The device type is compared as text: "0742" does not fit a setup for 742, though the
        // numbers are equal. 7464 shows that both bytes count, being 0x1D28.
        EXPECT_EQ(device->checkSetupCompatibility(setupFor(c.setupType)), c.fits);
        EXPECT_EQ(caseLog.contains("WARNING - The setup file is not compatible with the device " +
                                   std::to_string(c.setupType)),
                  !c.fits);
    }
    auto device = make("1", "742", std::make_shared<ScriptedLink>());
    // 64 zero bytes and the two type bytes are enough; with 65 bytes the high byte is missing and
    // the check throws.
    EXPECT_TRUE(device->checkSetupCompatibility(std::string("\xE6\x02", 2).insert(0, 64, '\0')));
    EXPECT_THROW(device->checkSetupCompatibility(setupFor(742).substr(0, 65)), std::out_of_range);
}

TEST_F(DeviceTest, WritingASetupStopsTheMeasurementWaitsThenUploads) {
    auto device = make("12345", "561");
    const std::string setup = setupFor(561);

    // The type is checked before anything is sent, so a refused setup leaves a running measurement
    // alone.
    EXPECT_EQ(device->writeSetup(setupFor(742), true), SetupWriteResult::Incompatible);
    EXPECT_THAT(link->sent(), IsEmpty());
    EXPECT_THAT(pauses, IsEmpty());

    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "no answer");
        link->forget();
        link->clearScript();
        pauses.clear();
        if (answered) link->packets("#9,", {"#9;"});

        EXPECT_EQ(device->writeSetup(setup, true),
                  answered ? SetupWriteResult::Written : SetupWriteResult::Failed);
        // The first transaction writes the stop command twice, the second uploads and reads the
        // answer. Without an answer the sequence is the same and only the result differs.
        EXPECT_THAT(link->kinds(), ElementsAre("begin", "write", "write", "end", "begin", "write", "read", "end"));
        const auto sent = link->sent();
        EXPECT_EQ(sent[0], "#1,S0;");
        EXPECT_EQ(sent[1], "#1,S0;");
        // The 64 is the payload length: 96 bytes less the 32 that are not sent.
        EXPECT_EQ(sent[2], "#9,4,64," + setup.substr(32));
        EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{2s}));
    }
}
