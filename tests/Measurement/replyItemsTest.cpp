// The items of a result reply as views, against the parser's own cut of the
// reply into profiles and items.
#include "Measurement/MeasurementParser.h"
#include "Measurement/replyItems.h"
#include "common/textLines.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace quorral;

// The parser's cut gives the expected list and replyItems must match it, profile numbers included.
// The replies stress the point where a number may be a new profile or an item of the current one,
// such as repeated, skipped, zero-padded and two-digit numbers. Items are views into the reply,
// which therefore has to outlive them.
TEST(ReplyItems, CutsTheReplyAsTheParserDoes) {
    for (const std::string reply :
         {"#2,A45.3,M50.1;", "#2,1,A45.3,M50.1,2,A40.0,3,S;", "#2,1,A1,1,B2,2,C3;", "#2,2,A1,1,B2;", "#2,1,;",
          "#2,1,A1,3,B2;", "#2,1,A1,2,B2,10,C3,2,D4;", "#2,;", "#2;", "#2,1,2,A;", "#2,11,A1,1,B;",
          "#2,1,A,2,B,3,C,4,D,5,E,6,F,7,G,8,H,9,I,10,J,11,K;", "#2,1,A1,2,B2,3;", "#2,1,A,1;", "#2,1,A,2,B,2,C;",
          "#2,1,A,3,B,2,C;", "#2,1,A,2,,3,C;", "#2,1;", "#2,1,2;", "#2,1,A,02,B;", "#2,01,A;", "#2,1,A,2,B,4,C;",
          "#2,1,A,2,B,3,C,2,D;", "#2,x,1,A,2,B;", "#2,1,A,2,B,,;", "#2,1,A,2,B,3,C;",
          "#2,1,A45.3,B45.3,C45.3,D45.3,E45.3,2,A1,B22,C333,D4444,E55555,3,A-1.5,B;",
          "#2,1,A123456,B1234567,C12345678,2,ABCDEFG,H,,,A,3,B12345678901234567890;",
          "#2,1,A1,B2,C3,D4,E5,F6,G7,H8,1,A9,2,B10,12345678,C;"}) {
        SCOPED_TRACE(reply);
        std::vector<std::pair<int, std::string>> expected;
        // Drops "#2" in front and ";" at the end, so "#2,1,A1;" reaches the parser as ",1,A1".
        for (const auto& [profile, text] : MeasurementParser::splitProfiles(reply.substr(2, reply.size() - 3))) {
            for (const auto item : splitFields(text)) expected.emplace_back(profile, std::string(item));
        }
        // The old entry shows that the call replaces what the list held instead of adding to it.
        std::vector<ReplyItem> items{{7, "stale"}};
        ASSERT_EQ(replyItems(reply, items), ReplyShape::items);
        std::vector<std::pair<int, std::string>> got;
        for (const auto& item : items) got.emplace_back(item.profile, std::string(item.text));
        EXPECT_EQ(got, expected);

        // Items passed over are left out, the others kept in order.
        PassedOver passedOver;
        passedOver.add(0, 'A');
        passedOver.add(1, 'A');
        passedOver.add(2, 'B');
        passedOver.add(3, 'C');
        // Applies the same rule to the expected list. Empty items have no first letter to match
        // and stay, and testing for them first keeps text[0] off an empty view.
        std::erase_if(expected, [](const auto& item) {
            const auto& [profile, text] = item;
            return !text.empty() && ((profile <= 1 && text[0] == 'A') || (profile == 2 && text[0] == 'B') ||
                                     (profile == 3 && text[0] == 'C'));
        });
        ASSERT_EQ(replyItems(reply, items, passedOver), ReplyShape::items);
        got.clear();
        for (const auto& item : items) got.emplace_back(item.profile, std::string(item.text));
        EXPECT_EQ(got, expected);
    }
}

TEST(ReplyItems, RepliesWithoutItems) {
    const std::vector<std::pair<std::string, ReplyShape>> cases = {
        {"", ReplyShape::none},          {"#2", ReplyShape::none},
        {"#2,?;", ReplyShape::none},     {"#2,1,A45.3", ReplyShape::incomplete},
        {"#2,?", ReplyShape::incomplete},
    };
    // Without the closing ";" a reply that has begun its fields is incomplete, even "#2,?", while
    // "#2" alone counts as none. The list is emptied in each case, so a caller cannot pick up
    // items of an earlier reply.
    for (const auto& [reply, shape] : cases) {
        std::vector<ReplyItem> items{{7, "stale"}};
        EXPECT_EQ(replyItems(reply, items), shape) << reply;
        EXPECT_TRUE(items.empty()) << reply;
    }
}
