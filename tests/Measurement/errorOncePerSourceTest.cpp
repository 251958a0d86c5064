#include "Measurement/errorOncePerSource.h"

#include <gtest/gtest.h>

namespace quorral {
namespace {

TEST(ErrorOncePerSource, EachTextOncePerSourceWithinItsBounds) {
    ErrorOncePerSource seen;
    EXPECT_TRUE(seen.firstTime("111", "no rolling time num 0"));
    EXPECT_FALSE(seen.firstTime("111", "no rolling time num 0"));
    EXPECT_TRUE(seen.firstTime("111", "no rolling time num 1"));
    EXPECT_FALSE(seen.firstTime("111", "no rolling time num 0"));
    EXPECT_TRUE(seen.firstTime("222", "no rolling time num 0"));

    // A source with more texts than its bound starts afresh.
    for (std::size_t i = 2; i < ErrorOncePerSource::maxTexts; ++i) {
        EXPECT_TRUE(seen.firstTime("111", "text " + std::to_string(i)));
    }
    EXPECT_TRUE(seen.firstTime("111", "one text too many"));
    EXPECT_TRUE(seen.firstTime("111", "no rolling time num 0"));

    // So does the whole memory past its number of sources.
    for (std::size_t i = 0; i < ErrorOncePerSource::maxSources; ++i) seen.firstTime(std::to_string(1000 + i), "x");
    EXPECT_TRUE(seen.firstTime("222", "no rolling time num 0"));
}

}  // namespace
}  // namespace quorral
