/*
 * Runs simulated instruments against a host that sends the gateway's commands, and checks that
 * each model gives real answers. The long test connects, starts a measurement, polls for three
 * virtual seconds and then asks for status, keeping its own list of commands to compare with what
 * the endpoint recorded. The shorter tests change settings on a live instrument and start one that
 * is already measuring.
 */
#include "SimInstrument.h"

#include "common/jsonText.h"
#include "sim/SimHost.h"

#include <gtest/gtest.h>
#include <libusb.h>

using namespace quorral;
using namespace quorral::sim;
using namespace quorral::sim::test;

namespace {

// The text queries of one poll second of a model, in the gateway's order,
// around the spectrum read.
std::vector<std::string> pollQueries(const std::string& type, bool vibration) {
    // The type picks the set of queries. The vibration flag changes the list for 742 and 746
    // alone; the other branches ignore it.
    std::vector<std::string> queries;
    if (type == "742" || type == "746") {
        queries = {"#1,r?;", "#1,y?;", "#1,M?;", "#1,M?;", "#1,Z?;"};
        if (vibration) {
            queries.push_back("#1,Z?;");
            queries.push_back("#2,R,P,M,Q,O,?;");
        } else {
            queries.push_back("#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;");
        }
    } else if (type == "624" || type == "627") {
        queries = {"#7,FR;", "#S,CC;", "#1,M?;", "#2,R,P,M,Q,O,?;"};
    } else if (type == "342") {
        queries = {"#1,M?;", "#2,R,P,M,Q,O,?;"};
    } else if (type == "458") {
        queries = {"#1,M?;", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,o?,O?;"};
    } else {
        queries = {"#1,M?;", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;"};
    }
    // The averaged query is refused unless a measurement runs, so the caller has to send "#1,S1;"
    // before polling.
    queries.push_back("#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;");
    queries.push_back("#1;");
    const std::string rolling = simModel(type).rollingCommand;
    if (type == "735") queries.push_back("#7,US;");  // subtype 2 below: the rolling query follows
    if (!rolling.empty()) queries.push_back(rolling);
    return queries;
}

// A real answer repeats the first two characters of the command, ends in ";", is valid UTF-8 (the
// conversion leaves it unchanged) and differs from the refusal built by questionReply. The reply
// cannot be empty here, since exchange throws after two empty reads in a row.
void expectAnswered(const std::string& command, const std::string& reply) {
    EXPECT_EQ(reply.substr(0, 2), command.substr(0, 2)) << command;
    EXPECT_EQ(reply.back(), ';') << command;
    EXPECT_EQ(toValidUtf8(reply), reply) << command;
    EXPECT_NE(reply, questionReply(command)) << command << " -> " << reply;
}

}  // namespace

TEST(SimInstrument, AnswersEveryQueryTheGatewaySendsToEachModel) {
    std::vector<std::string> types = simModelTypes();
    types.push_back("568");
    for (const auto& type : types) {
        for (const bool vibration : {false, true}) {
            // Models that cannot switch to vibration get one pass instead of two.
            if (vibration && !simModel(type).switchesVibration) continue;
            SCOPED_TRACE(type + (vibration ? " vibration" : ""));
            SimInstrumentConfig config = instrumentConfig(type, "777");
            config.subtype = "2";
            config.settings.vibration = vibration;
            SimRig rig(config);
            std::vector<std::string> sent;
            // Records the command before sending it, so the list keeps the order on the wire, and
            // returns the reply for closer checks.
            auto ask = [&](const std::string& command) {
                sent.push_back(command);
                const std::string reply = rig.host.exchange(command);
                expectAnswered(command, reply);
                return reply;
            };

            // Connecting: the new link drains, identifies, reads the serial three times, starts.
            EXPECT_TRUE(rig.host.drain(1000).empty());
            EXPECT_EQ(ask("#1,U?;"), "#1,U" + type + ";");
            EXPECT_EQ(ask("#7,US;"), "#7,US,2;");
            for (int i = 0; i < 3; ++i) EXPECT_EQ(ask("#1,N?;"), "#1,N777;");
            for (int i = 0; i < 2; ++i) {
                // Starting draws no reply, so it goes through send; exchange would wait for
                // packets that do not come. It therefore has to be added to the list by hand.
                rig.host.send("#1,S1;");
                sent.push_back("#1,S1;");
            }

            for (int second = 0; second < 3; ++second) {
                EXPECT_EQ(ask("#1,S?;"), "#1,S1;");
                const std::string spectrum = simModel(type).spectrumCommand;
                sent.push_back(spectrum);
                // Levels are binary, so this read goes by the byte count in the head and not by a
                // closing ";".
                const Bytes levels = rig.host.spectrum(spectrum);
                EXPECT_EQ(levels.substr(0, 3), "#3;");
                // A space in the fourth byte would mean that there are no levels.
                EXPECT_NE(levels[3], '\x20');
                for (const auto& query : pollQueries(type, vibration)) ask(query);
                rig.clock->advance(std::chrono::seconds(1));
            }
            for (const char* status : {"#7,NS;", "#1,W?;", "#7,UN;", "#7,NF;", "#7,BS;", "#1,D?;", "#7,RT;", "#D,d,?;",
                                       "#D,s,?;", "#4,4,?;", "#7,LB;", "#D,L;"}) {
                ask(status);
            }
            // Any command added above without being recorded in the list, or the reverse, fails
            // here.
            EXPECT_EQ(rig.endpoint.traffic().commands(), sent);
            // A packet left over would be taken as the start of the answer to the next command.
            EXPECT_EQ(rig.endpoint.pendingPackets(), 0u);
        }
    }
}

TEST(SimInstrument, SettingsAndMeasurementCanBeChangedWhileRunning) {
    SimRig rig(instrumentConfig("742"));
    // This is a copy; changes reach the instrument through setSettings.
    SimSettings settings = rig.instrument->settings();
    settings.function = 1;  // level meter: no spectrum
    rig.instrument->setSettings(settings);
    // The length is given because the text contains zero bytes; without it the expected value
    // would stop after four characters.
    EXPECT_EQ(rig.host.spectrum("#3,A?;"), Bytes("#3;\x20\x00\x00", 6));
    rig.instrument->setMeasuring(true);
    EXPECT_EQ(rig.text("#1,S?;"), "#1,S1;");
    rig.instrument->setMeasuring(false);
    EXPECT_FALSE(rig.instrument->measuring());
}

TEST(SimInstrument, InitiallyMeasuringInstrumentRecordsFromTheStart) {
    SimInstrumentConfig config = instrumentConfig("561");
    config.measuring = true;
    // With no files present beforehand, the recording takes the first name, L0001.KVL.
    config.files.clear();
    SimRig rig(config);
    rig.clock->advance(std::chrono::seconds(3));
    const auto record = replyFields(rig.text("#D,L;"));
    EXPECT_EQ(record[2], "L0001.KVL");
    // The record grows by 2048 bytes a second, so three seconds give 6144. Fields 0 and 1 are "#D"
    // and "L", which puts the name at 2 and the size at 3.
    EXPECT_EQ(record[3], std::to_string(3 * 2048));
}
