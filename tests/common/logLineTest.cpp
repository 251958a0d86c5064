#include "common/logLine.h"

#include <gtest/gtest.h>

#include <string>

using namespace quorral;

TEST(LogLine, LongTextsAreCutAtACharacterAndMarked) {
    const std::string fits(maxLogTextBytes, 'a');
    EXPECT_EQ(cappedLogText(fits), fits);

    // Two-byte characters, so the cut falls inside one unless it backs up.
    std::string long_;
    for (int i = 0; i < 40000; ++i) long_ += "\xc3\xa9";
    const std::string text = cappedLogText(long_);
    const std::string mark = " [cut: 80000 bytes in all]";
    ASSERT_LE(text.size(), maxLogTextBytes);
    ASSERT_GT(text.size(), maxLogTextBytes - mark.size() - 2);
    EXPECT_EQ(text.substr(text.size() - mark.size()), mark);
    const std::string kept = text.substr(0, text.size() - mark.size());
    EXPECT_EQ(kept.size() % 2, 0u);
    EXPECT_EQ(kept.substr(kept.size() - 2), "\xc3\xa9");
}
