/*
 * Checks that readIdentificationText returns a file's 25 printable characters, without a closing
 * line break, and throws for other content or a missing file.
 */
#include "pellora/identificationText.h"

#include "testSupport.h"

#include <gtest/gtest.h>

using namespace quorral;

TEST(IdentificationText, ReadsExactlyTwentyFivePrintableCharacters) {
    test::TempDir dir;
    const auto file = dir / "pelloraIdentification.txt";
    EXPECT_THROW(readIdentificationText(file), std::runtime_error);  // missing

    // The texts have 25 characters when valid, 24 or 26 when not. A space is refused too. The
    // literal with \x01 is split so that the digits after it don't join the escape.
    const struct {
        std::string content;
        bool valid;
    } cases[] = {
        {"Abcdefghij0123456789!#$%&", true},
        {"Abcdefghij0123456789!#$%&\n", true},
        {"Abcdefghij0123456789!#$%&\r\n", true},
        {"Abcdefghij0123456789!#$%", false},
        {"Abcdefghij0123456789!#$%&x", false},
        {"Abcdefghij 123456789!#$%&", false},
        {"Abcdefghij\x01" "123456789!#$%&", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        test::writeFile(file, c.content);
        if (c.valid) {
            EXPECT_EQ(readIdentificationText(file), "Abcdefghij0123456789!#$%&");
        } else {
            try {
                readIdentificationText(file);
                // Reached when a bad text was accepted, because the call above has to throw.
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                // The reason never shows the text itself.
                EXPECT_EQ(std::string(e.what()).find("Abcdefghij"), std::string::npos) << e.what();
            }
        }
    }
}
