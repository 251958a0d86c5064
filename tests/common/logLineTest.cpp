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

TEST(LogLine, OutsideTextStaysOnOneLineWithItsControlBytesEscaped) {
    const std::string run13(13, 'a');
    const struct {
        std::string text;
        std::string logged;
    } cases[] = {
        {"plain text, 5 dB", "plain text, 5 dB"},
        {"", ""},
        // Backslashes and quotes of our own texts and of map notation stay.
        {R"({'path': 'C:\\afd', "q": 1})", R"({'path': 'C:\\afd', "q": 1})"},
        {"\xc3\xbc \xe2\x9c\x85 \xf0\x9f\x98\x80", "\xc3\xbc \xe2\x9c\x85 \xf0\x9f\x98\x80"},
        {"#1,N?;\r\n2099-01-01 00:00:00,000 - ERROR - FORGED\x1b[2J",
         "#1,N?;\\r\\n2099-01-01 00:00:00,000 - ERROR - FORGED\\x1b[2J"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"tab\there\x7f", "tab\\there\\x7f"},
        // A control byte in each place of an eight-byte word.
        {run13 + "\n" + std::string(9, 'b'), run13 + "\\n" + std::string(9, 'b')},
        {std::string(8, 'c') + "\x01", std::string(8, 'c') + "\\x01"},
        // C1 controls (the terminal's one-byte CSI among them), lone surrogates.
        {"x\xc2\x9b" "2J\xc2\x85", "x\\x9b2J\\x85"},
        {"\xed\xa0\x80 \xed\xbf\xbf", "\\ud800 \\udfff"},
        // Bytes that are no part of valid UTF-8, each on its own.
        {"\xff\xfe", "\\xff\\xfe"},
        {"cut \xe2\x9c", "cut \\xe2\\x9c"},
        {"overlong \xc0\xaf and \xe0\x80\xaf", "overlong \\xc0\\xaf and \\xe0\\x80\\xaf"},
        {"\x80 stray", "\\x80 stray"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oneLineText(c.text), c.logged) << c.logged;
        EXPECT_EQ(isOneLineText(c.text), c.text == c.logged) << c.logged;
        for (const char byte : oneLineText(c.text)) {
            EXPECT_TRUE(static_cast<unsigned char>(byte) >= 0x20 && byte != 0x7f) << c.logged;
        }
    }
}
