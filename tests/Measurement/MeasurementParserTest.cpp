/*
 * Checks how result replies become named values for each profile. parse_measurement divides a
 * reply at its profile numbers, then turns each item into a value whose name combines the item's
 * letter with the filter, detector and rolling times from the settings. Device type and
 * measurement kind choose which letters are known. Helpers flatten the result into "name=value"
 * texts, so whole replies can be compared at once, and captured logs show which items failed.
 */
#include "Measurement/MeasurementParser.h"

#include "Measurement/SoundValues.h"
#include "Measurement/VibrationValues.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace quorral;
using quorral::test::CapturedLog;

namespace {

MeasurementContext contextOf(const std::string& type, MeasurementType kind = MeasurementType::SOUND) {
    MeasurementContext context;
    context.deviceInfo->type = type;
    context.type = kind;
    return context;
}

// Each profile as "name=value" texts.
std::map<int, std::vector<std::string>> described(const ProfileValues& values) {
    std::map<int, std::vector<std::string>> out;
    for (const auto& [profile, list] : values) {
        // Taking the reference creates the entry even when the list is empty, so a profile without
        // values still appears, as one row with {1, {}} expects.
        auto& texts = out[profile];
        // dump() writes JSON, so an unreadable value appears with its quotes as "N/A" and a number
        // as 45.2.
        for (const auto& v : list) texts.push_back(v->name() + "=" + v->value().dump());
    }
    return out;
}

std::vector<std::string> errors(const CapturedLog& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        if (line.starts_with("ERROR - ")) out.push_back(line.substr(8));
    }
    return out;
}

// The gaps matter: profile 2 has a filter but no detector, profiles 3 to 9 have neither, and the
// single rolling time of 60 seconds leaves a second one missing.
GeneralPtr filterA() {
    auto g = std::make_shared<MeasurementGeneral>();
    g->filters = {{1, "A"}, {2, "C"}, {10, "Z"}};
    g->detectors = {{1, "F"}};
    g->rollingtimes = {60};
    return g;
}

using Profiles = std::map<int, std::vector<std::string>>;

}  // namespace

TEST(ResultParser, RepliesOfASoundReading) {
    // In the first row the bare 1 and 2 open profiles. R under profile 1 becomes LAeq through
    // filter A, and M becomes LAFmax through filter A and detector F. Profiles without a filter
    // give plain Leq. A second 1 does not reopen its profile, so M50.1 is lost, and a 2 directly
    // behind the 1 opens none, so R40.3 stays with profile 1.
    const struct {
        std::string reply;
        Profiles expected;
        // An item between two commas with nothing in it counts as a failure, while an unknown
        // letter such as X1 is dropped without a log line. Rx is no failure either: its value is
        // kept as N/A.
        std::size_t loggedFailures;
    } cases[] = {
        {"#2,1,R45.2,M50.1,2,R40.3;", {{1, {"LAeq=45.2", "LAFmax=50.1"}}, {2, {"LCeq=40.3"}}}, 0},
        {"#2,?;", {}, 0},
        {"", {}, 0},
        {"#2,R45.2;", {{0, {"Leq=45.2"}}}, 1},  // no markers: the first item is empty
        {"#2,1,X1,R45.2;", {{1, {"LAeq=45.2"}}}, 0},
        {"#2,1,R45.2,,M50.1;", {{1, {"LAeq=45.2", "LAFmax=50.1"}}}, 1},
        {"#2,1,,2,R40.3;", {{1, {}}, {2, {"LCeq=40.3"}}}, 1},
        {"#2,1,R45.2,1,M50.1;", {{1, {"LAeq=45.2"}}}, 0},
        {"#2,1,2,R40.3;", {{1, {"LAeq=40.3"}}}, 0},
        {"#2,1,Rx,g44,G45;", {{1, {"LAeq=\"N/A\"", "LAeq,1m=44.0"}}}, 1},  // no second rolling time
        // Cut short on the wire: no closing ";", so no values at all (never
        // a number that lost its last digit).
        {"#2,1,M69.2", {}, 0},
        {"#2,1,R45.2,M50.1,2,R40.3", {}, 0},
        {";", {}, 0},
        {"#2,1,R1,2,R2,3,R3,4,R4,5,R5,6,R6,7,R7,8,R8,9,R9,10,R10;",
         {{1, {"LAeq=1.0"}}, {2, {"LCeq=2.0"}}, {3, {"Leq=3.0"}}, {4, {"Leq=4.0"}}, {5, {"Leq=5.0"}},
          {6, {"Leq=6.0"}}, {7, {"Leq=7.0"}}, {8, {"Leq=8.0"}}, {9, {"Leq=9.0"}}, {10, {"LZeq=10.0"}}},
         0},
    };
    int instrument = 0;
    for (const auto& c : cases) {
        CapturedLog log;
        // Each reply from an instrument of its own: an error is written once
        // per instrument and text.
        auto context = contextOf("342");
        context.deviceInfo->serial = "reply " + std::to_string(++instrument);
        const auto values = MeasurementParser::parse_measurement(c.reply, filterA(), context);
        EXPECT_EQ(described(values), c.expected) << c.reply;
        const auto lines = errors(log);
        EXPECT_EQ(lines.size(), c.loggedFailures) << c.reply;
        for (const auto& line : lines) EXPECT_TRUE(line.starts_with("Error creating measurement value ")) << line;
    }
}

TEST(ResultParser, RollingFailureNamesTheRollingNumber) {
    CapturedLog log;
    auto context = contextOf("342");
    context.deviceInfo->serial = "rolling";
    MeasurementParser::parse_measurement("#2,1,G45;", filterA(), context);
    // The number in the message counts from 0. G asks for the second rolling time, index 1, and
    // the settings hold just index 0.
    EXPECT_EQ(errors(log), (std::vector<std::string>{"Error creating measurement value no rolling time num 1"}));
    // The same reading parsed again (a history request) writes it no more;
    // another instrument's does.
    MeasurementParser::parse_measurement("#2,1,G45;", filterA(), context);
    EXPECT_EQ(errors(log).size(), 1u);
    auto other = contextOf("342");
    // The two contexts differ only in the serial, so it is the serial that tells instruments apart
    // for the log.
    other.deviceInfo->serial = "rolling too";
    MeasurementParser::parse_measurement("#2,1,G45;", filterA(), other);
    EXPECT_EQ(errors(log).size(), 2u);
}

TEST(ResultParser, LetterMapFollowsTypeAndKind) {
    // The same letter can mean different things: R is LAeq for sound, aw for vibration on a 342
    // and RMS on a 624. For vibration the profile number gives the axis, 1 for X and 2 for Y. On a
    // 742 the letter g carries the rolling value, on a 458 the letter o does and g is left out.
    const struct {
        std::string type;
        MeasurementType kind;
        std::string reply;
        Profiles expected;
    } cases[] = {
        {"342", MeasurementType::VIBRATION, "#2,1,R80,O81,f82,2,R90;",
         {{1, {"aw X=80.0", "awv X=81.0", "A8=82.0"}}, {2, {"aw Y=90.0"}}}},
        {"624", MeasurementType::VIBRATION, "#2,1,R80,d12.5,N3;", {{1, {"RMS X=80.0", "DF X=12.5"}}}},
        {"742", MeasurementType::SOUND, "#2,1,g44,h45,G46;", {{1, {"LAeq,1m=44.0"}}}},
        {"458", MeasurementType::SOUND, "#2,1,o44,g45;", {{1, {"LAeq,1m=44.0"}}}},
    };
    for (const auto& c : cases) {
        CapturedLog log;
        EXPECT_EQ(described(MeasurementParser::parse_measurement(c.reply, filterA(), contextOf(c.type, c.kind))),
                  c.expected)
            << c.type << " " << c.reply;
    }
}

TEST(ResultParser, SplitProfiles) {
    // The text starts with a comma because a profile number is recognised between two commas. The
    // commas around it are dropped, and those within a profile's items stay.
    EXPECT_EQ(MeasurementParser::splitProfiles(",1,a,b,2,c"), (std::map<int, std::string>{{1, "a,b"}, {2, "c"}}));
    // Without a profile number everything goes to key 0, which is where the values of a reply
    // without markers end up.
    EXPECT_EQ(MeasurementParser::splitProfiles("a,b"), (std::map<int, std::string>{{0, "a,b"}}));
    EXPECT_EQ(MeasurementParser::splitProfiles(""), (std::map<int, std::string>{{0, ""}}));
    // A repeated 1 ends the useful part: neither b nor the c of profile 2 behind it is returned.
    EXPECT_EQ(MeasurementParser::splitProfiles(",1,a,1,b,2,c"), (std::map<int, std::string>{{1, "a"}}));
}

TEST(ResultParser, DesiredUnit) {
    // For sound the type makes no difference. For vibration the three types 342, 742 and 746 use
    // an acceleration unit, and the others tried, including an empty type, use mm/s. A kind
    // without a single unit gives std::nullopt.
    const struct {
        std::string type;
        MeasurementType kind;
        std::optional<std::string> unit;
    } cases[] = {
        {"342", MeasurementType::SOUND, "dB"},
        {"624", MeasurementType::SOUND, "dB"},
        {"342", MeasurementType::VIBRATION, "m/s\u00b2"},
        {"746", MeasurementType::VIBRATION, "m/s\u00b2"},
        {"742", MeasurementType::VIBRATION, "m/s\u00b2"},
        {"624", MeasurementType::VIBRATION, "mm/s"},
        {"", MeasurementType::VIBRATION, "mm/s"},
        {"342", MeasurementType::METEO, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MeasurementParser::getDesiredUnit(contextOf(c.type, c.kind)), c.unit) << c.type;
}
