/*
 * Checks that escapedByteText renders bytes as a b'…' literal, with double quotes where the bytes
 * hold a single quote and no double one.
 */
#include "common/escapedBytes.h"

#include <gtest/gtest.h>

namespace quorral {
namespace {

TEST(EscapedByteText, WritesBytesAsTheLogShowsThem) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"*\r\n", "b'*\\r\\n'"},
        {"a\\b\t\x02\xff", "b'a\\\\b\\t\\x02\\xff'"},
        {"it's", "b\"it's\""},
        {"it's \"q\"", "b'it\\'s \"q\"'"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(escapedByteText(bytes), text);
}

}  // namespace
}  // namespace quorral
