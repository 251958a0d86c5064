/*
 * Checks how many bytes a download asks for per block: a fixed size from the one type, and from
 * the other a size that depends on how recently the instrument had an interactive request. The
 * clock is a function passed in, so the tests move time by changing a variable.
 */
#include "autoFileDownload/DownloadStepCalculator.h"

#include <gtest/gtest.h>

using namespace quorral;

TEST(DownloadStep, AnswersItsFixedSizeForEverySerial) {
    EXPECT_EQ(DownloadStep().getStepSize(), 32768);
    EXPECT_EQ(DownloadStep().getStepSize("123"), 32768);
    EXPECT_EQ(DownloadStep(1000).getStepSize("123"), 1000);
}

TEST(DownloadStepCalculator, SmallBlocksWithin300SecondsOfAnInteractiveRequest) {
    const struct {
        const char* what;
        double elapsed;  // clock when asked, against the update at 1000
        long long step;
    } cases[] = {
        {"at once", 0.0, 32768},
        {"299.9 s later", 299.9, 32768},
        {"exactly 300 s later", 300.0, 32768},
        {"a moment past 300 s", 300.001, 131072},
        {"clock set back a minute", -60.0, 32768},
        {"clock set forward past 300 s", 3600.0, 131072},
    };
    // The calculator reads `now` by reference, so advancing it after updateReadTime() sets the
    // time that passed. At exactly 300 s blocks are still small.
    for (const auto& c : cases) {
        double now = 1000.0;
        DownloadStepCalculator calculator([&] { return now; });
        calculator.updateReadTime("S1");
        now += c.elapsed;
        EXPECT_EQ(calculator.getStepSize("S1"), c.step) << c.what;
        EXPECT_EQ(calculator.getStepSize("S2"), 131072) << c.what;  // another instrument is not affected
    }
    EXPECT_EQ(DownloadStepCalculator().getStepSize("never"), 131072);
}
