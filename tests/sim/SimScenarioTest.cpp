/*
 * Follows a scenario from its description to devices that answer. The short text form or JSON is
 * parsed into a plan of instruments, docks and an optional weather station; a clock is then made
 * from the plan, and both go into SimScenario, which assigns USB addresses and gives each device
 * its endpoint. Mistakes in a description must surface as SimScenarioError, and the JSON cases
 * also check that the message names what is wrong.
 */
#include "SimScenario.h"

#include "sim/SimHost.h"
#include "testSupport.h"

#include <gtest/gtest.h>

using namespace quorral;
using namespace quorral::sim;
using quorral::sim::test::SimHost;

TEST(SimScenarioParse, ShortForm) {
    // Four entries give three instruments and one dock: 346 with subtype 10 goes to the docks.
    // Spaces around an entry are dropped, and a missing "/" part means subtype "1".
    const auto plan = parseScenarioShort(" 742:12345, 568:23456,735/3:9 ,346/10:555");
    ASSERT_EQ(plan.instruments.size(), 3u);
    EXPECT_EQ(plan.instruments[0].config.type, "742");
    EXPECT_EQ(plan.instruments[0].config.subtype, "1");
    EXPECT_EQ(plan.instruments[0].config.serial, "12345");
    EXPECT_EQ(plan.instruments[1].config.type, "568");
    EXPECT_EQ(plan.instruments[2].config.subtype, "3");
    ASSERT_EQ(plan.docks.size(), 1u);
    EXPECT_EQ(plan.docks[0].serial, "555");
    EXPECT_EQ(plan.docks[0].subtype, "10");
    // Equal seeds would make two instruments report the same values.
    EXPECT_NE(plan.instruments[0].config.seed, plan.instruments[1].config.seed);

    // Refused are a missing or empty type, serial or subtype, a space inside the type, a serial
    // used twice and a ";" in the serial.
    for (const char* bad : {"", "742", ":1", "742:", "7 42:1", "742:1,561:1", "742:1;2", "742/:1"}) {
        EXPECT_THROW(parseScenarioShort(bad), SimScenarioError) << bad;
    }
}

TEST(SimScenarioParse, JsonWithOverrides) {
    // The first instrument overrides nearly everything and the second almost nothing, so the
    // checks can tell a given value from an omitted one.
    const Json description = Json::parse(R"({
        "seed": 5, "start": "2024-06-01 08:00:00", "link": "usb-full-speed",
        "instruments": [
          {"type": "746/2", "serial": 31337, "name": "NORTH", "firmware": "3.1", "battery": 12, "memory": 2048,
           "unknownSerialReplies": 1, "measuring": true, "function": 15, "integrationPeriod": "15m",
           "vibration": true, "profiles": 2, "rollingTimes": [300, 3600], "fftBand": 3, "fftLines": 1,
           "fullBand": false, "files": [
             {"path": "/DATA/A.TXT", "content": {"text": "hello"}, "created": "2024-05-01 10:00:00"},
             {"path": "/EMPTY", "folder": true},
             {"generate": {"folder": "/MANY", "count": 3, "prefix": "M", "extension": "BIN", "size": 10}},
             {"path": "/X.BIN", "disk": 1, "size": 7, "content": "zero"},
             {"path": ["../..", "a/b.KVL"], "size": 3}],
           "workingFolder": "/DATA", "setups": ["ROAD1", {"name": "NIGHT", "size": 2048}], "activeSetup": "NIGHT",
           "recording": {"loggerBytesPerSecond": 100, "audio": true},
           "link": {"profile": "none", "zlp": "always"},
           "faults": [{"kind": "question", "command": "#1,U?;"}],
           "usb": {"bus": 3, "address": 9, "productId": "beef"}},
          {"type": "561", "serial": "2", "files": []}
        ]})");
    const auto plan = parseScenarioJson(description);
    EXPECT_EQ(plan.seed, 5u);
    EXPECT_EQ(plan.start, (DateTime{2024, 6, 1, 8, 0, 0}));
    EXPECT_EQ(plan.link.name, "usb-full-speed");
    ASSERT_EQ(plan.instruments.size(), 2u);
    const auto& first = plan.instruments[0];
    const SimInstrumentConfig& c = first.config;
    EXPECT_EQ(c.type, "746");
    EXPECT_EQ(c.subtype, "2");
    // The serial was written as a JSON number and is kept as text.
    EXPECT_EQ(c.serial, "31337");
    EXPECT_EQ(c.name, "NORTH");
    EXPECT_EQ(c.memoryUnits, 2048u);
    EXPECT_TRUE(c.measuring);
    EXPECT_EQ(c.settings.function, 15);
    EXPECT_EQ(c.settings.rollingTimes, (std::array<int, 2>{300, 3600}));
    EXPECT_FALSE(c.settings.fullBand);
    // One text file, one empty folder, three generated files, X.BIN and the item with a list as
    // its path make seven.
    ASSERT_EQ(c.files.size(), 7u);
    // Generated files start at index 2 and count from 1, so index 3 is number 2. The digits are
    // padded until the prefix and number fill the eight characters of a name.
    EXPECT_EQ(c.files[3].path, "/MANY/M0000002.BIN");
    EXPECT_EQ(c.files[5].disk, 1);
    // A path given as a list is kept as separate names, so the slashes inside them are not treated
    // as separators.
    EXPECT_EQ(c.files[6].names, (std::vector<std::string>{"../..", "a/b.KVL"}));
    EXPECT_EQ(c.setups.size(), 2u);
    EXPECT_TRUE(c.audio);
    // The link object starts from the named profile and replaces single members of it.
    EXPECT_EQ(first.link->zlp, SimZlp::Always);
    ASSERT_EQ(first.faults.size(), 1u);
    // The product id text is read as hexadecimal.
    EXPECT_EQ(first.usb.productId, 0xBEEF);
    // An explicit empty list means no files.
    EXPECT_TRUE(plan.instruments[1].config.files.empty());
    // Without a link of its own the instrument holds none here; the link for the whole scenario
    // stays in plan.link.
    EXPECT_FALSE(plan.instruments[1].link);
}

TEST(SimScenarioParse, MistakesAreNamed) {
    struct Case {
        const char* json;
        const char* message;
    };
    // Each description holds one mistake, and a fragment of the message is enough, so the wording
    // around it may change. A bare array stands for the list of instruments. Serials must differ
    // across instruments and the weather station too, not just among instruments.
    for (const Case& c : {
             Case{R"([{"type": "742"}])", "needs \"type\" and \"serial\""},
             Case{R"([{"type": "742", "serial": "1", "nmae": "X"}])", "unknown member \"nmae\""},
             Case{R"([{"type": "742", "serial": "1", "battery": "full"}])", "\"battery\" has the wrong kind"},
             Case{R"([{"type": "742", "serial": "1", "rollingTimes": [60]}])", "two periods"},
             Case{R"([{"type": "742", "serial": "1", "files": [{"size": 3}]}])", "needs a \"path\""},
             Case{R"([{"type": "742", "serial": "1", "files": [{"path": []}]}])", "\"path\" names nothing"},
             Case{R"([{"type": "742", "serial": "1", "files": [{"path": "/A", "created": "yesterday"}]}])",
                  "is no date"},
             Case{R"([{"type": "742", "serial": "1", "faults": [{"kind": "explode"}]}])", "unknown fault kind"},
             Case{R"([{"type": "742", "serial": "1", "link": "dial-up"}])", "unknown link profile"},
             Case{R"([{"type": "742", "serial": "1"}, {"type": "561", "serial": "1"}])", "used twice"},
             Case{R"({"instruments": [], "docks": [{"serial": "9", "subtype": "1"}]})", "subtype 3, 4, 10 or 11"},
             Case{R"({"instrument": []})", "unknown member \"instrument\""},
             Case{R"({"meteo": {"serial": "1", "baud": 9600}})", "unknown member \"baud\""},
             Case{R"({"meteo": {"faults": [{"kind": "thunder"}]}})", "unknown fault kind \"thunder\""},
             Case{R"({"meteo": {"fields": ["1", "2"]}})", "a list of 11 texts"},
             Case{R"({"instruments": [{"type": "742", "serial": "7"}], "meteo": {"serial": "7"}})", "used twice"},
         }) {
        try {
            parseScenarioJson(Json::parse(c.json));
            // Reached when the description was accepted. The failure is noted and the loop goes
            // on, so one run reports all such cases.
            ADD_FAILURE() << c.json;
        } catch (const SimScenarioError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(SimScenarioParse, WeatherStation) {
    // The serial is text, so its leading zeros survive.
    const auto plan = parseScenarioShort("742:1,meteo:00123");
    ASSERT_TRUE(plan.meteo);
    EXPECT_EQ(plan.meteo->serial, "00123");
    EXPECT_EQ(plan.meteo->periodMs, 1000);
    EXPECT_EQ(plan.instruments.size(), 1u);
    // A scenario has room for one weather station, so a second is refused even with another
    // serial.
    EXPECT_THROW(parseScenarioShort("meteo:1,meteo:2"), SimScenarioError);

    const auto json = parseScenarioJson(Json::parse(R"({"meteo": {"serial": "9", "type": "OTHER", "periodMs": 200,
        "faults": [{"kind": "silence", "command": "*", "skip": 1, "times": -1}]}})"));
    ASSERT_TRUE(json.meteo);
    EXPECT_EQ(json.meteo->type, "OTHER");
    ASSERT_EQ(json.meteo->faults.size(), 1u);
    EXPECT_EQ(json.meteo->faults[0].kind, SimMeteoFault::Kind::Silence);
    // The negative count is kept as written and is not rejected or raised to zero.
    EXPECT_EQ(json.meteo->faults[0].times, -1);
}

TEST(SimScenarioParse, TextPicksTheForm) {
    EXPECT_EQ(parseScenario("742:1").instruments.size(), 1u);
    // The leading space must not push the text into the short form. Type and serial may be numbers
    // here as well.
    EXPECT_EQ(parseScenario(R"( [{"type": "742", "serial": "1"}, {"type": 561, "serial": 2}])").instruments.size(), 2u);
    // Broken JSON raises the same error type as a bad short form, so a caller needs one handler
    // for both.
    EXPECT_THROW(parseScenario("{nope"), SimScenarioError);
    quorral::test::TempDir dir;
    const auto file = dir.write("scenario.json", R"({"instruments": [{"type": "627", "serial": "77"}]})");
    EXPECT_EQ(readScenarioFile(file).instruments.at(0).config.type, "627");
    // A file that cannot be read is reported with that same error type.
    EXPECT_THROW(readScenarioFile(dir / "missing.json"), SimScenarioError);
}

TEST(SimScenarioBuild, DevicesAnswerAsDescribed) {
    const auto plan = parseScenarioJson(Json::parse(R"({
        "start": "2024-06-01 08:00:00",
        "instruments": [
          {"type": "742", "serial": "100", "faults": [{"kind": "question", "command": "#1,N?;"}],
           "files": [{"generate": {"folder": "/", "count": 300, "size": 64}}]},
          {"type": "561", "serial": "200", "usb": {"address": 2}},
          {"type": "568", "serial": "300", "link": "usb-full-speed"}
        ]})"));
    // The clock is made from the plan first because it carries the start time, which the "#7,RT;"
    // reply below shows.
    const auto clock = SimScenario::clockFor(plan, true);
    SimScenario scenario(plan, clock);
    ASSERT_EQ(scenario.devices().size(), 3u);
    EXPECT_EQ(scenario.device("100").usb.address, 3);  // 2 is taken by the second
    EXPECT_EQ(scenario.device("200").usb.address, 2);
    // The third device takes the next free address: 2 was asked for by the second and 3 went to
    // the first.
    EXPECT_EQ(scenario.device("300").usb.address, 4);
    // Bus and address are padded to three digits.
    EXPECT_EQ(scenario.device("100").deviceId(), "/dev/bus/usb/001/003");
    EXPECT_EQ(scenario.device("100").usb.vendorId, 0x0017);
    // The digits of the type are read as hexadecimal, so 742 becomes 0x0742.
    EXPECT_EQ(scenario.device("100").usb.productId, 0x0742);
    EXPECT_EQ(scenario.device("300").endpoint->profile().name, "usb-full-speed");
    EXPECT_THROW(scenario.device("999"), std::out_of_range);

    SimHost host(*scenario.device("100").endpoint);
    // The fault replaces one answer by a refusal and is then used up, so the same query gets the
    // serial the second time.
    EXPECT_EQ(host.exchange("#1,N?;"), "#1,N?;");
    EXPECT_EQ(host.exchange("#1,N?;"), "#1,N100;");
    // The reply gives hour, minute, second, day, month and year. It still shows the start time
    // because the two exchanges before it moved the clock by less than a second.
    EXPECT_EQ(host.exchange("#7,RT;"), "#7,RT,08,00,00,01,06,2024;");
    const auto listed = scenario.device("100").instrument->withState(
        [](SimState& state) { return state.files.list(state.workingFolder).size(); });
    EXPECT_EQ(listed, 301u);  // and the SETUP folder

    SimHost unsupported(*scenario.device("300").endpoint);
    EXPECT_EQ(unsupported.exchange("#1,U?;"), "#1,U568;");
    // This model identifies itself but refuses the query, and the refusal repeats the command with
    // "?" as its last field.
    EXPECT_EQ(unsupported.exchange("#7,LR;"), "#7,LR,?;");
}
