/*
 * Feeds MeteoLines text in arbitrary pieces and checks which whole lines come out.
 */
#include "Device/Meteo/MeteoLines.h"
#include "testSupport.h"

#include <gtest/gtest.h>

namespace quorral {
namespace {

TEST(MeteoLines, LinesLoseTheirFirstByteAndWaitForTheirLineFeed) {
    MeteoLines lines;
    EXPECT_TRUE(lines.feed("\x02Q,1,").empty());
    // The first byte goes whatever it is: a lone line feed becomes an empty line. The unfinished
    // "Q" waits for the next call.
    EXPECT_EQ(lines.feed("2\r\n\x02Q,3\r\n\n\x02Q"), (std::vector<std::string>{"Q,1,2\r\n", "Q,3\r\n", ""}));
    EXPECT_EQ(lines.feed("\n"), (std::vector<std::string>{"Q\n"}));
}

TEST(MeteoLines, OverlongLineIsDroppedUpToItsLineFeed) {
    test::CapturedLog log;
    MeteoLines lines(16);
    EXPECT_TRUE(lines.feed(std::string(40, 'x')).empty());
    EXPECT_TRUE(log.contains("WARNING - Meteo line longer than 16 bytes dropped"));
    // "yy" still belongs to the dropped line.
    EXPECT_EQ(lines.feed("yy\n\x02Q,1\r\n"), (std::vector<std::string>{"Q,1\r\n"}));
}

}  // namespace
}  // namespace quorral
