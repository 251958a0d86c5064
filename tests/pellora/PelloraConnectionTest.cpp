/*
 * Checks the length limit: 299 characters are logged whole, while 300 shrink to the first 40
 * followed by "....300".
 */
#include "pellora/PelloraConnection.h"

#include <gtest/gtest.h>

using namespace quorral;

TEST(PelloraConnection, LongRepliesAreLoggedByTheirHeadAndLength) {
    EXPECT_EQ(pelloraReplyLogText("#1,N1;"), "b'#1,N1;'");
    const std::string short299(299, 'a');
    EXPECT_EQ(pelloraReplyLogText(short299), "b'" + short299 + "'");
    EXPECT_EQ(pelloraReplyLogText(std::string(300, 'a')), "b'" + std::string(40, 'a') + "'....300");
}
