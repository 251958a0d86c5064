/*
 * Feeds settings replies as text to MeasurementParser::parseGeneral and checks the
 * MeasurementGeneral that comes back, along with the errors logged on the way. A reply is a list
 * of comma-separated items closed by ";", and the highest profile number among its F items bounds
 * the profiles that the other items may set. The device type in the context decides whether a
 * filter also sets the peak filter, while the parser object that is passed in decides how L and A
 * items are read. Items that cannot be used are either dropped silently or logged and skipped, and
 * the tests keep these two outcomes apart.
 */
#include "Measurement/GeneralParser.h"

#include "Measurement/MeasurementParser.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace quorral;
using quorral::test::CapturedLog;

namespace {

// A new context already has its deviceInfo in place, so setting the type is enough.
MeasurementContext contextOf(const std::string& type) {
    MeasurementContext context;
    context.deviceInfo->type = type;
    return context;
}

// The type does not pick the parser here. A test of the 346 or 746 rules must pass that parser as
// well, or the default one is used.
MeasurementGeneral parsed(const std::string& reply, const std::string& type = "",
                          const GeneralParser& parser = MeasurementParser::defaultParser()) {
    return MeasurementParser::parseGeneral(reply, contextOf(type), parser);
}

// Keeps error lines only and cuts off the 8 characters of "ERROR - ", so that tests compare the
// bare message.
std::vector<std::string> errors(const CapturedLog& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        if (line.starts_with("ERROR - ")) out.push_back(line.substr(8));
    }
    return out;
}

using Letters = std::map<int, std::string>;

}  // namespace

TEST(GeneralParser, SettingsReplyOfTwoProfiles) {
    CapturedLog log;
    // In "F2:1" the digit after the letter is the setting and the number after the colon is the
    // profile: code 2 gives filter A to profile 1. In the same way C2:2 gives detector S to
    // profile 2 and J3:1 gives peak filter C to profile 1. Items without a colon, such as f2 and
    // D1s, hold for the whole instrument.
    const auto r = parsed("#1,F2:1,F3:2,C1:1,C2:2,J3:1,f2,D1s,Xa2,X;", "342");
    EXPECT_EQ(r.filters, (Letters{{1, "A"}, {2, "C"}}));
    EXPECT_EQ(r.detectors, (Letters{{1, "F"}, {2, "S"}}));
    EXPECT_EQ(r.peakfilters, (Letters{{1, "C"}}));
    EXPECT_EQ(r.spectrumFilter, "LAeq");
    EXPECT_EQ(r.strintegrationperiod, "1s");
    EXPECT_TRUE(r.LEQIntegration.empty());
    EXPECT_TRUE(r.other.empty());
    EXPECT_TRUE(r.rollingtimes.empty());
    EXPECT_TRUE(errors(log).empty());

    // The last item is read like every other.
    const auto reordered = parsed("#1,F2:1,F3:2,C1:1,J3:1,f2,D1s,Xa2,X,C2:2;");
    EXPECT_EQ(reordered.detectors, (Letters{{1, "F"}, {2, "S"}}));
    // Code 3 appears for profiles 2 and 3, and both get filter C, so equal codes do not displace
    // each other.
    const auto third = parsed("#1,F2:1,F3:2,F3:3;");
    EXPECT_EQ(third.filters, (Letters{{1, "A"}, {2, "C"}, {3, "C"}}));
}

TEST(GeneralParser, RepliesWithoutItemsGiveDefaults) {
    CapturedLog log;
    // A reply cut short (no closing ";") counts as one without items.
    for (const std::string reply : {"#1;", "", "#1,F2:1,F3:2,D1"}) {
        // In the cut reply even the complete filter items are discarded. Its last item D1 could be
        // the start of D1s or of D15m, and nothing in the text tells which.
        const auto r = parsed(reply);
        EXPECT_TRUE(r.filters.empty() && r.detectors.empty() && r.peakfilters.empty() && r.LEQIntegration.empty());
        EXPECT_EQ(r.spectrumFilter, "");
        EXPECT_EQ(r.strintegrationperiod, "");
    }
    EXPECT_TRUE(errors(log).empty());
}

TEST(GeneralParser, ProfileCountFromTheFilterItems) {
    const struct {
        std::vector<std::string> items;
        int expected;
    } cases[] = {
        {{"F2:1"}, 1},
        {{"F2:12"}, 12},
        {{"F12"}, 12},
        {{"F"}, 0},
        {{"F2:"}, 0},
        {{"F2:012"}, 12},
        {{"F2:1", "F3:3", "F1:2", "J2:9", "C1:7"}, 3},
        {{""}, 0},
        {{"F2:1000"}, 1000},
        {{"F2:1", "F2:4000000000"}, 1},  // beyond any instrument: not a profile
    };
    // The count is the highest number found, not the number of F items: "F2:12" alone gives 12. J
    // and C items do not take part, so J2:9 leaves the result at 3. Without a colon the digits
    // after F are used, and with no digits the result is 0.
    for (const auto& c : cases) EXPECT_EQ(MeasurementParser::get_profiles_number(c.items), c.expected) << c.items[0];
}

TEST(GeneralParser, PeakFilterFollowsTheFilterOnSomeTypes) {
    for (const std::string type : {"742", "746", "458"}) {
        // On these types a filter item writes its letter to the peak filter too, and J writes
        // there as well, so the later item wins: F then J ends with C, J then F ends with A.
        EXPECT_EQ(parsed("#1,F2:1;", type).peakfilters, (Letters{{1, "A"}})) << type;
        EXPECT_EQ(parsed("#1,F2:1,J3:1;", type).peakfilters, (Letters{{1, "C"}})) << type;
        EXPECT_EQ(parsed("#1,J3:1,F2:1;", type).peakfilters, (Letters{{1, "A"}})) << type;
    }
    // "7420" begins with a listed type and still gets no peak filter, so the whole type text has
    // to match.
    for (const std::string type : {"342", "7420", ""}) EXPECT_TRUE(parsed("#1,F2:1;", type).peakfilters.empty()) << type;
}

TEST(GeneralParser, ItemsThatChangeNothingSilently) {
    CapturedLog log;
    // The profile count accepts a leading zero, as "F2:012" counts as 12, but an item written that
    // way sets no filter.
    EXPECT_TRUE(parsed("#1,F2:01;").filters.empty());
    // The count is 10 here, yet only profile 10 gets an entry. Profiles without a filter item are
    // absent from the map.
    EXPECT_EQ(parsed("#1,F2:10;").filters, (Letters{{10, "A"}}));
    EXPECT_EQ(parsed("#1,F2:10,F3:9;").filters, (Letters{{9, "C"}, {10, "A"}}));
    EXPECT_TRUE(parsed("#1,F2:1,C1:2;").detectors.empty());  // profile 2 above the count
    EXPECT_TRUE(parsed("#1,F2:1,F22:1,Fx;").filters.size() == 1);
    // A bare number such as D0 or D10 leaves the period empty. With text after the number the
    // period is taken as written, even for the x in D1x.
    EXPECT_EQ(parsed("#1,D0;").strintegrationperiod, "");
    EXPECT_EQ(parsed("#1,D10;").strintegrationperiod, "");
    EXPECT_EQ(parsed("#1,D1x;").strintegrationperiod, "1x");
    EXPECT_EQ(parsed("#1,D15m;").strintegrationperiod, "15m");
    EXPECT_EQ(parsed("#1,f0;").spectrumFilter, "LHPeq");
    // The digit after f selects the filter, and the text behind it is ignored.
    EXPECT_EQ(parsed("#1,f6x;").spectrumFilter, "LLFeq");
    EXPECT_EQ(parsed("#1,,Xa2,X,L1;").LEQIntegration.size(), 0u);  // no profiles: nothing read
    EXPECT_TRUE(parsed("#1,F2:1,F2:2000,L1;").LEQIntegration.size() == 1);
    EXPECT_TRUE(errors(log).empty());
}

TEST(GeneralParser, LeqIntegration) {
    using Integration = std::map<int, long long>;
    const General346Parser p346;
    const General746Parser p746;
    // The default parser gives the L value to every profile up to the count, so F2:3 alone leads
    // to entries for 1, 2 and 3.
    EXPECT_EQ(parsed("#1,F2:3,L1;").LEQIntegration, (Integration{{1, 1}, {2, 1}, {3, 1}}));
    // A value of 0 is stored as an entry and differs from a profile that has none.
    EXPECT_EQ(parsed("#1,F2:2,L0;", "746", p746).LEQIntegration, (Integration{{1, 0}, {2, 0}}));
    // The 346 parser expects a profile in the L item itself: L1:2 sets profile 2 to 1. L1 without
    // a profile and the two-digit L12:3 both set nothing.
    EXPECT_EQ(parsed("#1,F2:2,L1:2;", "346", p346).LEQIntegration, (Integration{{2, 1}}));
    EXPECT_TRUE(parsed("#1,F2:2,L1;", "346", p346).LEQIntegration.empty());
    EXPECT_TRUE(parsed("#1,F2:3,L12:3;", "346", p346).LEQIntegration.empty());
}

TEST(GeneralParser, BandOfType746) {
    const General746Parser p746;
    EXPECT_EQ(std::get<std::string>(parsed("#1,A0;", "746", p746).other.at("band")), "Full");
    EXPECT_EQ(std::get<std::string>(parsed("#1,A1;", "746", p746).other.at("band")), "Audio");
    EXPECT_TRUE(parsed("#1,A2;", "746", p746).other.empty());
    // Only the 746 parser reads the A item. The default parser passes over it, although the item
    // is valid there.
    EXPECT_TRUE(parsed("#1,A0;", "742").other.empty());
    // The 746 parser adds the band to the common items and still reads F and D as usual.
    const auto both = parsed("#1,F2:1,A1,D1s;", "746", p746);
    EXPECT_EQ(both.filters, (Letters{{1, "A"}}));
    EXPECT_EQ(both.strintegrationperiod, "1s");
}

TEST(GeneralParser, ItemsThatFailAreLoggedAndSkipped) {
    const General346Parser p346;
    const struct {
        std::string reply;
        const GeneralParser& parser;
        std::string loggedItem;
    } cases[] = {
        {"#1,f4;", MeasurementParser::defaultParser(), "f4"},
        {"#1,f;", MeasurementParser::defaultParser(), "f"},
        {"#1,F4:1;", MeasurementParser::defaultParser(), "F4:1"},
        {"#1,F2:1,C3:1;", MeasurementParser::defaultParser(), "C3:1"},
        {"#1,F2:1,J0:1;", MeasurementParser::defaultParser(), "J0:1"},
        {"#1,F2:1,L1:2;", MeasurementParser::defaultParser(), "L1:2"},
        {"#1,F2:1,Lx:1;", p346, "Lx:1"},
    };
    for (const auto& c : cases) {
        CapturedLog log;
        const auto r = parsed(c.reply + "", "", c.parser);
        const auto lines = errors(log);
        ASSERT_EQ(lines.size(), 1u) << c.reply;
        EXPECT_TRUE(lines[0].starts_with("Error parsing " + c.loggedItem + " genral ")) << lines[0];
        // The message must go on after its fixed head, so that the log also gives a reason.
        EXPECT_GT(lines[0].size(), ("Error parsing " + c.loggedItem + " genral ").size()) << lines[0];
    }
    // The items after a failing one are still read; a failing filter item
    // sets no peak filter either.
    CapturedLog log;
    // The two errors come from F4:1 and f9. Because F2:2 raises the count to 2, C1:1 is still
    // accepted although profile 1 ended up without a filter.
    const auto r = parsed("#1,F4:1,F2:2,C1:1,f9,D1s;", "742");
    EXPECT_EQ(r.filters, (Letters{{2, "A"}}));
    EXPECT_EQ(r.peakfilters, (Letters{{2, "A"}}));
    EXPECT_EQ(r.detectors, (Letters{{1, "F"}}));
    EXPECT_EQ(r.strintegrationperiod, "1s");
    EXPECT_EQ(errors(log).size(), 2u);
}
