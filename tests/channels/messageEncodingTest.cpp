#include "channels/messageEncoding.h"

#include <gtest/gtest.h>

using namespace quorral;
using namespace std::string_literals;

TEST(MessageEncoding, JsonBytesAreReadInTheEncodingTheirMarkOrZeroBytesTell) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"\xFF\xFE{\0\"\0\xE9\0\"\0}\0"s, "{\"\xC3\xA9\"}"},              // UTF-16 LE with its mark
        {"\xFE\xFF\0{\0\"\xD8\x3D\xDE\0\0\"\0}"s, "{\"\xF0\x9F\x98\x80\"}"},  // UTF-16 BE, a surrogate pair
        {"\0{\0\"\0a\0\"\0}"s, "{\"a\"}"},                                  // UTF-16 BE by its zero bytes
        {"{\0\"\0a\0\"\0}\0"s, "{\"a\"}"},                                  // UTF-16 LE by its zero bytes
        {"\xFF\xFE\0\0{\0\0\0}\0\0\0"s, "{}"},                              // UTF-32 LE with its mark
        {"\0\0\xFE\xFF\0\0\0[\0\0\0]"s, "[]"},                              // UTF-32 BE with its mark
        {"\0\0\0[\0\0\0]"s, "[]"},                                          // UTF-32 BE by its zero bytes
        {"[\0\0\0]\0\0\0"s, "[]"},                                          // UTF-32 LE by its zero bytes
        {"1\0"s, "1"},                                                      // two bytes: UTF-16 LE
        {"\xEF\xBB\xBF{\"\xC3\xA9\": 1}"s, "{\"\xC3\xA9\": 1}"},            // UTF-8, its mark dropped
        {"{\"\xC3\xA9\": 1}"s, "{\"\xC3\xA9\": 1}"},                        // UTF-8
        {"1\0\0"s, "1\0\0"s},                                               // three bytes: UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(utf8FromJsonBytes(c.bytes), c.text) << c.text;
}

TEST(MessageEncoding, BytesThatAreNoTextInTheirEncodingAreRefused) {
    for (const std::string& bytes : {"\xFF\xFE{\0\0\xD8}\0"s,  // a lone surrogate
                                    "\xFF\xFE{\0}"s,          // an odd number of bytes
                                    "\xFF\xFE\0\0\0\0\x11\0"s}) {  // beyond U+10FFFF
        EXPECT_THROW(utf8FromJsonBytes(bytes), MessageEncodingError);
    }
}
