/*
 * Checks, on literal strings and without a connection, how a request is split into prefix and
 * commands, how an announced payload length is read and how a reply is framed for its prefix.
 */
#include "pellora/PelloraFrame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace quorral;
using ::testing::ElementsAreArray;

TEST(PelloraFrame, SplitsThePrefixAndTheCommands) {
    const struct {
        std::string request;
        std::string prefix;
        std::vector<std::string> commands;
    } cases[] = {
        {"#1,N?;", "", {"#1,N?;"}},
        {"AB12;#1,N?;#7,SN,0;", "AB12", {"#1,N?;", "#7,SN,0;"}},
        {"AB12#4,4;", "AB12", {"#4,4;"}},
        {"AB;;#1,N?;", "AB;", {"#1,N?;"}},  // one ";" only is removed
        {"X;#1,N?;", "X", {"#1,N?;"}},
        {"#1,S1;##1,N?;", "", {"#1,S1;", "#", "#1,N?;"}},
        {"#1,N?", "", {"#1,N?"}},
        {"no command", "no command", {}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // The prefix ends at the first "#" and loses one ";". Each further "#" starts a new
        // command even when no ";" came before it, so "##1,N?;" gives "#" and "#1,N?;".
        const auto frame = PelloraFrame::parse(c.request);
        EXPECT_EQ(frame.prefix, c.prefix);
        EXPECT_THAT(frame.commands, ElementsAreArray(c.commands));
    }
}

TEST(PelloraFrame, ReadsTheAnnouncedPayloadLengthWithinItsBound) {
    EXPECT_TRUE(announcesPayload("#9,6,1,5;"));
    EXPECT_FALSE(announcesPayload("#9,2,5,"));
    EXPECT_EQ(announcedPayloadLength("#9,6,1,5;"), 5u);
    EXPECT_EQ(announcedPayloadLength("#9,6,1,0;"), 0u);
    EXPECT_EQ(announcedPayloadLength("#9,6,1,1048576;"), 1048576u);
    // The bound of 1048576 is itself allowed. Larger numbers, however long, give length_error,
    // while text that is no plain number gives invalid_argument.
    EXPECT_THROW(announcedPayloadLength("#9,6,1,1048577;"), std::length_error);
    EXPECT_THROW(announcedPayloadLength("#9,6,1,99999999999999;"), std::length_error);
    EXPECT_THROW(announcedPayloadLength("#9,6,abc;"), std::invalid_argument);
    EXPECT_THROW(announcedPayloadLength("#9,6,1,-5;"), std::invalid_argument);
    EXPECT_THROW(announcedPayloadLength("#9,6,1,;"), std::invalid_argument);
}

TEST(PelloraFrame, FramesTheFirstReplyByItsLastByte) {
    using namespace std::string_literals;
    const struct {
        std::string prefix;
        std::string reply;
        std::string framed;
    } cases[] = {
        {"", "#1,N12345;", "#1,N12345;"},
        {"AB12", "#1,N12345;", ">B1#1,N12345;"},
        {"AB", "#1;", ">B#1;"},
        {"X", "#1;", ">#1;"},
        {"AB12", "\x01\x02xyz", "<B1\x05\x00\x00\x00\x01\x02xyz"s},
        {"X", "ab", "<\x02\x00\x00\x00"s + "ab"},
        // Setup data whose last byte happens to be ";" goes in the text form.
        {"AB12", "\x00\xff;"s, ">B1\x00\xff;"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix + " " + c.reply);
        // A reply ending in ";" gets ">", any other gets "<" and a length of four bytes, low byte
        // first. Up to two prefix characters after the first stand between: "AB12" gives "B1", "X"
        // gives none.
        EXPECT_EQ(checkStarting(c.prefix, c.reply), c.framed);
    }
    std::string big(70000, 'x');
    // 70000 is 0x11170, so the length bytes are 70 11 01 00.
    EXPECT_EQ(checkStarting("AB12", big).substr(0, 7), "<B1\x70\x11\x01\x00"s.substr(0, 7));
    // With a prefix, an empty reply is refused, as it has no last byte to choose the form by;
    // without one, it passes unchanged.
    EXPECT_THROW(checkStarting("AB", ""), std::invalid_argument);
    EXPECT_EQ(checkStarting("", ""), "");
}
