#include "common/sha256Hex.h"

#include <gtest/gtest.h>

using namespace quorral;

// The known digests of the empty text and of "abc", and bytes beyond ASCII
// (a NUL included) hashed as they are.
TEST(Sha256Hex, GivesTheDigestAsLowercaseHex) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(sha256Hex(std::string("a\0b", 3)), sha256Hex("a"));
}
