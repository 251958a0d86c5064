/*
 * Checks the simulated instruments' answers to identity, status, clock and mode queries. Most
 * tests build a SimRig from a per-model configuration, send a query and compare the whole reply;
 * some then change the settings on the running instrument and ask again. Changes are made on a
 * local SimSettings and take effect through setSettings. The clock test assembles instrument,
 * endpoint and host by hand so that it can move the time itself.
 */
#include "SimStatusCommands.h"

#include "sim/SimHost.h"

#include <gtest/gtest.h>

using namespace quorral;
using namespace quorral::sim;
using namespace quorral::sim::test;

namespace {

// The gateway's reading of a rolling-time reply: the last two fields, each
// without its first three characters (the 742: "m" means minutes).
std::vector<int> gatewayRollingTimes(const std::string& type, const std::string& reply) {
    const auto fields = replyFields(reply);
    std::vector<int> times;
    // With fewer than two fields the unsigned start wraps to a huge index, the loop is skipped and
    // the result is empty, which then fails the caller's comparison.
    for (std::size_t i = fields.size() - 2; i < fields.size(); ++i) {
        const std::string& field = fields[i];
        if (type == "742") {
            // "15m" gives 15 * 60 = 900 seconds, while a field without the final m is taken as
            // seconds already.
            times.push_back(field.back() == 'm' ? std::stoi(field.substr(0, field.size() - 1)) * 60 : std::stoi(field));
        } else {
            // "BU=900" loses "BU=" and leaves 900; this works because each of these names has two
            // letters before the equals sign.
            times.push_back(std::stoi(field.substr(3)));
        }
    }
    return times;
}

}  // namespace

TEST(SimStatusCommands, IdentityOfEveryModel) {
    // Runs over the model list itself, so a model added there is covered without a change here.
    for (const auto& type : simModelTypes()) {
        SimInstrumentConfig config = instrumentConfig(type, "4711");
        config.subtype = "2";
        SimRig rig(config);
        EXPECT_EQ(rig.text("#1,U?;"), "#1,U" + type + ";");
        EXPECT_EQ(rig.text("#7,US;"), "#7,US,2;");
        EXPECT_EQ(rig.text("#1,N?;"), "#1,N4711;");
    }
}

TEST(SimStatusCommands, TypeAndSerialCanBeUnknownAtFirst) {
    SimInstrumentConfig config = instrumentConfig("561");
    // The counts say how many queries get the unknown reply before the real value appears: one for
    // the type, two for the serial number. The two are counted separately.
    config.unknownTypeReplies = 1;
    config.unknownSerialReplies = 2;
    SimRig rig(config);
    EXPECT_EQ(rig.text("#1,U?;"), "#1,U?;");
    EXPECT_EQ(rig.text("#1,U?;"), "#1,U561;");
    EXPECT_EQ(rig.text("#1,N?;"), "#1,N?;");
    EXPECT_EQ(rig.text("#1,N?;"), "#1,N?;");
    EXPECT_EQ(rig.text("#1,N?;"), "#1,N12345;");
}

TEST(SimStatusCommands, StatusQueriesAnswerInTheirForms) {
    SimInstrumentConfig config = instrumentConfig("746");
    config.firmware = "2.01.7";
    config.name = "ROAD";
    config.battery = 64;
    config.charging = true;
    config.memoryUnits = 4096;
    config.settings.integrationPeriod = "15m";
    // 51200 bytes are 100 units of 512 bytes, the figure used in the free-memory sum below.
    config.files.push_back(SimFileItem{0, "/A.TXT", false, 51200, std::nullopt, std::nullopt});
    SimRig rig(config);
    EXPECT_EQ(rig.text("#1,W?;"), "#1,W2.01.7;");
    EXPECT_EQ(rig.text("#7,UN;"), "#7,UN,ROAD;");
    EXPECT_EQ(rig.text("#7,BS;"), "#7,BS,64,1;");
    EXPECT_EQ(rig.text("#7,NS;"), "#7,NS,4096;");
    // The file takes 100 units, the active setup's file SETTINGS.KVT 3, the
    // two folders one 8192-byte cluster (16 units) each.
    const auto free = std::stoul(rig.text("#7,NF;").substr(6));
    // The sum is 4096 - 100 - 3 - 32 = 3961 units.
    EXPECT_EQ(free, 4096u - 100u - 3u - 2u * 16u);
    EXPECT_EQ(rig.text("#1,D?;"), "#1,D15m;");
    EXPECT_EQ(rig.text("#1,M?;"), "#1,M3;");
    EXPECT_EQ(rig.text("#1,S?;"), "#1,S0;");
}

TEST(SimStatusCommands, ClockRunsWithTheSimulatedTime) {
    // Instrument and endpoint share one manual clock, so the replies depend on no real time.
    auto clock = std::make_shared<ManualClock>(DateTime{2025, 12, 24, 13, 5, 9});
    auto instrument = std::make_shared<SimInstrument>(instrumentConfig("742"), clock);
    SimEndpoint endpoint(instrument, clock);
    SimHost host(endpoint);
    EXPECT_EQ(host.exchange("#7,RT;"), "#7,RT,13,05,09,24,12,2025;");
    // 13:05:09 plus 11:55 passes midnight to 01:00:09, so the date has to move on to the 25th as
    // well. The reply gives hour, minute, second, day, month and year in that order.
    clock->advance(std::chrono::hours(11) + std::chrono::minutes(55));
    EXPECT_EQ(host.exchange("#7,RT;"), "#7,RT,01,00,09,25,12,2025;");
}

TEST(SimStatusCommands, RollingTimesPerModelReadAsTheGatewayReadsThem) {
    struct Case {
        std::string type;
        std::string command;
        std::string reply;
    };
    // Each case pairs a model with its own query and the reply expected for the default times of
    // 60 and 900 seconds.
    for (const Case& c : {Case{"561", "#S,BT,BU;", "#S,BT=60,BU=900;"}, Case{"742", "#7,LR;", "#7,LR,1m,15m;"},
                          Case{"746", "#S,QF,QG;", "#S,QF=60,QG=900;"}, Case{"458", "#1,Xu?,Xt?;", "#1,Xu=60,Xt=900;"},
                          Case{"738", "#S,BU,BW;", "#S,BU=60,BW=900;"}, Case{"735", "#S,BU,BW;", "#S,BU=60,BW=900;"}}) {
        SimRig rig(instrumentConfig(c.type));
        EXPECT_EQ(rig.text(c.command), c.reply);
        SimSettings settings = rig.instrument->settings();
        // One value is a whole number of minutes and the other is not, so the 742 reply must let
        // the reader tell minutes from seconds. The first time is also the longer one here, which
        // would expose swapped fields.
        settings.rollingTimes = {3600, 45};
        rig.instrument->setSettings(settings);
        EXPECT_EQ(gatewayRollingTimes(c.type, rig.text(c.command)), (std::vector<int>{3600, 45})) << c.type;
    }
}

TEST(SimStatusCommands, ModeQueriesOfThe742Family) {
    for (const std::string type : {"742", "746"}) {
        SimInstrumentConfig config = instrumentConfig(type);
        config.settings.fftBand = 9;
        config.settings.fftLines = 2;
        SimRig rig(config);
        // The reply is 1 before vibration is switched on and 0 after, so the digit runs opposite
        // to the flag.
        EXPECT_EQ(rig.text("#1,Z?;"), "#1,Z1;");
        EXPECT_EQ(rig.text("#1,r?;"), "#1,r9;");
        EXPECT_EQ(rig.text("#1,y?;"), "#1,y2;");
        // Starting from the current settings keeps the configured values in the fields that are
        // not changed here.
        SimSettings settings = rig.instrument->settings();
        settings.vibration = true;
        settings.function = 6;
        rig.instrument->setSettings(settings);
        EXPECT_EQ(rig.text("#1,Z?;"), "#1,Z0;");
        EXPECT_EQ(rig.text("#1,M?;"), "#1,M6;");
    }
}

TEST(SimStatusCommands, FftQueriesOfThe624Family) {
    for (const std::string type : {"624", "627"}) {
        SimRig rig(instrumentConfig(type));
        EXPECT_EQ(rig.text("#S,CC;"), "#S,CC,3;");
        EXPECT_EQ(rig.text("#7,FR;"), "#7,FR,0.8;");
        // Three settings change together, so the replies below show their combined effect and not
        // which setting moves which reply.
        SimSettings settings = rig.instrument->settings();
        settings.function = 6;
        settings.fftBand = 2;
        settings.fftLines = 1;
        rig.instrument->setSettings(settings);
        EXPECT_EQ(rig.text("#S,CC;"), "#S,CC,1;");
        EXPECT_EQ(rig.text("#7,FR;"), "#7,FR,12.5;");
    }
}
