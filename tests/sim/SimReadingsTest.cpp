/*
 * Checks the values an instrument reports: live and averaged results, general settings and
 * spectra. Text replies are split into numbered profiles and then into items of one letter and a
 * number, while spectra are measured by the byte count in their six-byte head. Rigs are built
 * afresh for each case, and values follow from the seed and the virtual second, which lets two
 * rigs be compared text for text.
 */
#include "SimReadings.h"

#include "sim/SimHost.h"
#include "common/floatNumber.h"

#include <gtest/gtest.h>

#include <map>

using namespace quorral;
using namespace quorral::sim;
using namespace quorral::sim::test;

namespace {

// A result reply split as the gateway's result parser splits it: by the
// markers ",1,", ",2,", ... into profiles of items.
std::map<int, std::vector<std::string>> profilesOf(const std::string& reply) {
    // For "#2,1,M5,R6,2,M7;" the rest starts as ",1,M5,R6,2,M7". Marker ",1," is cut off, ",2,"
    // then closes profile 1 as M5 and R6, and M7 is left for profile 2.
    std::map<int, std::vector<std::string>> profiles;
    // Drops "#2" and the final ";" but keeps the comma after "#2", without which the marker ",1,"
    // would not match.
    std::string rest = reply.substr(2, reply.size() - 3);
    int k = 1;
    std::string previous;
    while (true) {
        const std::string marker = "," + std::to_string(k) + ",";
        const auto at = rest.find(marker);
        if (at == std::string::npos) break;
        // Text before the first marker belongs to no profile; in an averaged reply that is the
        // ",a". The ";" is added because replyFields cuts off the last character.
        if (k > 1) profiles[k - 1] = replyFields(rest.substr(0, at) + ";");
        rest = rest.substr(at + marker.size());
        ++k;
    }
    // The last profile has no marker after it, so it is stored here. If no marker was found, k is
    // still 1 and the map stays empty.
    if (k > 1) profiles[k - 1] = replyFields(rest + ";");
    return profiles;
}

// Gathers the first letter of each item in order, and checks that the remainder is a number. An
// empty item would make substr throw.
std::string lettersOf(const std::vector<std::string>& items) {
    std::string letters;
    for (const auto& item : items) {
        letters += item[0];
        EXPECT_TRUE(tryParseFloat(item.substr(1))) << item;
    }
    return letters;
}

// This counts bytes, not levels, low byte first: 1601 levels are 3202 bytes, stored as 0x82 and
// 0x0C.
std::size_t spectrumBytes(const Bytes& reply) {
    return static_cast<unsigned char>(reply[4]) + 256u * static_cast<unsigned char>(reply[5]);
}

}  // namespace

TEST(SimReadings, LiveResultsCarryTheAskedLettersPerProfile) {
    struct Case {
        std::string type;
        std::string command;
        int profiles;
        std::string letters;
    };
    for (const Case& c : {Case{"561", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;", 3, "MRPNSUYZgG"},
                          Case{"742", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;", 3, "MRPNSUYZgh"},
                          Case{"458", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,o?,O?;", 3, "MRPNSUYZoO"},
                          // Models without rolling times report no rolling levels.
                          Case{"568", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;", 3, "MRPNSUYZ"},
                          Case{"346", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;", 3, "MRPNSUYZ"},
                          Case{"342", "#2,R,P,M,Q,O,?;", 3, "RPMQO"}, Case{"624", "#2,R,P,M,Q,O,?;", 3, "RPMQO"}}) {
        SimRig rig(instrumentConfig(c.type));
        const auto profiles = profilesOf(rig.text(c.command));
        ASSERT_EQ(profiles.size(), static_cast<std::size_t>(c.profiles)) << c.type;
        // The letters must come back in the order of the query, so the comparison is on the whole
        // string.
        for (const auto& [number, items] : profiles) EXPECT_EQ(lettersOf(items), c.letters) << c.type << " " << number;
    }
}

TEST(SimReadings, AveragedResultsOnlyWhileMeasuring) {
    SimRig rig(instrumentConfig("742"));
    const std::string query = "#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;";
    // Before the start there is nothing to average and the query is refused.
    EXPECT_EQ(rig.text(query), "#2,?;");
    rig.host.send("#1,S1;");
    const auto profiles = profilesOf(rig.text(query));
    ASSERT_EQ(profiles.size(), 3u);
    EXPECT_EQ(lettersOf(profiles.at(1)), "MRPNSUYZ");
}

TEST(SimReadings, ValuesMoveEachSecondAndRepeatForTheSameSeed) {
    const std::string query = "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;";
    SimRig first(instrumentConfig("742"));
    SimRig twin(instrumentConfig("742"));
    SimInstrumentConfig otherSeed = instrumentConfig("742");
    otherSeed.seed = 99;
    SimRig other(otherSeed);

    const std::string atZero = first.text(query);
    // 999 ms stays within second 0; the single millisecond added further down crosses into second
    // 1.
    first.clock->advance(std::chrono::milliseconds(999));
    EXPECT_EQ(first.text(query), atZero);  // the same second
    EXPECT_EQ(twin.text(query), atZero);
    EXPECT_NE(other.text(query), atZero);
    first.clock->advance(std::chrono::milliseconds(1));
    const std::string atOne = first.text(query);
    EXPECT_NE(atOne, atZero);
    // The twin gets there in one step and with fewer queries, so equal replies show that values
    // depend on the time and not on how often they were asked for.
    twin.clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(twin.text(query), atOne);
    EXPECT_EQ(first.host.spectrum("#3,A?;"), twin.host.spectrum("#3,A?;"));
}

TEST(SimReadings, GeneralSettingsPerModel) {
    struct Case {
        std::string type;
        std::string integration;
        std::string reply;
    };
    for (const Case& c : {
             // Items with a colon end in the profile number, and D carries the integration period
             // as it was set. L0 appears once for 742 and 746 but per profile for 346, and 746
             // adds a final A item.
             Case{"742", "1s", "#1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,J3:1,J3:2,J3:3,L0,f2,D1s;"},
             Case{"346", "15m", "#1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,J3:1,J3:2,J3:3,L0:1,L0:2,L0:3,f2,D15m;"},
             Case{"746", "0", "#1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,J3:1,J3:2,J3:3,L0,f2,D0,A0;"},
         }) {
        SimInstrumentConfig config = instrumentConfig(c.type);
        config.settings.integrationPeriod = c.integration;
        SimRig rig(config);
        EXPECT_EQ(rig.text("#1;"), c.reply) << c.type;
    }
    SimInstrumentConfig audio = instrumentConfig("746");
    // Without the full band the last item turns from A0 to A1, and a single profile leaves one F,
    // one C and one J item.
    audio.settings.fullBand = false;
    audio.settings.profiles = 1;
    EXPECT_EQ(SimRig(audio).text("#1;"), "#1,F2:1,C1:1,J3:1,L0,f2,D1s,A1;");
}

TEST(SimReadings, SpectrumSizesFitTheLabelTablesOfEachModel) {
    struct Case {
        std::string type;
        int function;
        bool fullBand;
        int levels;
    };
    for (const Case& c :
         {Case{"561", 3, true, 34}, Case{"561", 2, true, 12}, Case{"346", 3, true, 34}, Case{"742", 3, true, 38},
          Case{"742", 6, true, 1601}, Case{"746", 15, false, 64}, Case{"746", 16, false, 125},
          Case{"746", 15, true, 93}, Case{"342", 3, true, 108}, Case{"624", 3, true, 132}, Case{"627", 6, true, 4800},
          Case{"561", 1, true, 0}, Case{"742", 4, true, 0}}) {
        SimInstrumentConfig config = instrumentConfig(c.type);
        config.settings.function = c.function;
        config.settings.fullBand = c.fullBand;
        SimRig rig(config);
        const Bytes reply = rig.host.spectrum(simModel(c.type).spectrumCommand);
        ASSERT_EQ(reply.substr(0, 3), "#3;");
        // Each level takes two bytes, so 34 levels announce 68 bytes.
        EXPECT_EQ(spectrumBytes(reply), 2u * c.levels) << c.type << " " << c.function;
        EXPECT_EQ(reply.size(), 6u + 2u * c.levels);
        // Functions without a spectrum still send the six-byte head, with a space in place of the
        // 1 and a count of zero.
        EXPECT_EQ(reply[3], c.levels == 0 ? '\x20' : '\x01');
    }
}

TEST(SimReadings, SpectrumLevelsArePlausibleDecibels) {
    SimRig rig(instrumentConfig("561"));
    const Bytes reply = rig.host.spectrum("#3,A?;");
    // Starts behind the six-byte head and steps one level at a time.
    for (std::size_t at = 6; at < reply.size(); at += 2) {
        // The cast to 16 bits restores the sign: 0xFF38 becomes -200 and not 65336.
        const auto raw = static_cast<std::int16_t>(static_cast<unsigned char>(reply[at]) |
                                                   (static_cast<unsigned char>(reply[at + 1]) << 8));
        EXPECT_GT(raw, 2000);
        EXPECT_LT(raw, 7000);
    }
}

TEST(SimReadings, FftSeparationFollowsBandAndLinesCodes) {
    SimSettings settings;
    EXPECT_DOUBLE_EQ(fftSeparation(settings), 12.5);
    settings.fftBand = 9;
    settings.fftLines = 2;
    // Band code 9 and lines code 2 select 78 and 400, a separation of 0.195.
    EXPECT_DOUBLE_EQ(fftSeparation(settings), 78.0 / 400.0);
}
