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

TEST(ReplyItems, CutsTheReplyAsTheParserDoes) {
    for (const std::string reply :
         {"#2,A45.3,M50.1;", "#2,1,A45.3,M50.1,2,A40.0,3,S;", "#2,1,A1,1,B2,2,C3;", "#2,2,A1,1,B2;", "#2,1,;",
          "#2,1,A1,3,B2;", "#2,1,A1,2,B2,10,C3,2,D4;", "#2,;", "#2;", "#2,1,2,A;", "#2,11,A1,1,B;",
          "#2,1,A,2,B,3,C,4,D,5,E,6,F,7,G,8,H,9,I,10,J,11,K;", "#2,1,A1,2,B2,3;", "#2,1,A,1;", "#2,1,A,2,B,2,C;",
          "#2,1,A,3,B,2,C;", "#2,1,A,2,,3,C;", "#2,1;", "#2,1,2;", "#2,1,A,02,B;", "#2,01,A;", "#2,1,A,2,B,4,C;",
          "#2,1,A,2,B,3,C,2,D;", "#2,x,1,A,2,B;", "#2,1,A,2,B,,;", "#2,1,A,2,B,3,C;"}) {
        SCOPED_TRACE(reply);
        std::vector<std::pair<int, std::string>> expected;
        for (const auto& [profile, text] : MeasurementParser::splitProfiles(reply.substr(2, reply.size() - 3))) {
            for (const auto item : splitFields(text)) expected.emplace_back(profile, std::string(item));
        }
        std::vector<ReplyItem> items{{7, "stale"}};
        ASSERT_EQ(replyItems(reply, items), ReplyShape::items);
        std::vector<std::pair<int, std::string>> got;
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
    for (const auto& [reply, shape] : cases) {
        std::vector<ReplyItem> items{{7, "stale"}};
        EXPECT_EQ(replyItems(reply, items), shape) << reply;
        EXPECT_TRUE(items.empty()) << reply;
    }
}
