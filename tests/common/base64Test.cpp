/*
 * Pins down the Base64 encoder and the lenient decoder with tables of short texts, a round trip of
 * a large buffer and input wrapped into lines. What the decoder cannot accept ends in a
 * ConversionError.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorral;

namespace {

// The braces hold two iterators, so the vector's range constructor is used and each char becomes
// one byte.
std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace

// ---- Base64 --------------------------------------------------------------

TEST(Base64, EncodeIsStandardAndPadded) {
    const struct {
        std::vector<std::uint8_t> bytes;
        const char* text;
    } cases[] = {
        {bytesOf(""), ""},
        {bytesOf("f"), "Zg=="},
        {bytesOf("fo"), "Zm8="},
        {bytesOf("foo"), "Zm9v"},
        {bytesOf("foob"), "Zm9vYg=="},
        {bytesOf("fooba"), "Zm9vYmE="},
        {bytesOf("foobar"), "Zm9vYmFy"},
        {{0x00, 0xff, 0x10, 0x80}, "AP8QgA=="},
        {{0xfb, 0xff, 0xbf}, "+/+/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(std::span<const std::uint8_t>(c.bytes)), c.text) << c.text;
        EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(base64Encode(std::string_view("foob")), "Zm9vYg==");
}

TEST(Base64, LongInputRoundTripsWithoutLineBreaks) {
    // The size leaves a remainder of 2 when divided by 3, so the long text also ends in padding:
    // 3145733 bytes make 1048578 groups, or 4194312 characters.
    std::vector<std::uint8_t> bytes(3 * 1024 * 1024 + 5);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const std::string text = base64Encode(std::span<const std::uint8_t>(bytes));
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(base64Decode(text), bytes);
}

// In "QQ=x=" the first "=" comes after two characters and x follows it, so it is passed over; x is
// the third character and the last "=" completes the group. The bits 010000 010000 110001 give
// 0x41 and 0x0C, and the two left over are dropped.
TEST(Base64, DecodeIsLenient) {
    const struct {
        const char* text;
        const char* bytes;
    } cases[] = {
        // characters outside the alphabet are skipped
        {"QUJD\nRA==", "ABCD"},
        {"QU JD\r\n", "ABC"},
        {"Q!U@J#D", "ABC"},
        {"=QUJD", "ABC"},
        // decoding ends at the "=" that completes a group of four
        {"QUJDRA==garbage", "ABCD"},
        {"QUI=QUJD", "AB"},
        {"QUJ=D", "AB"},
        {"QU===", "A"},
        {"QUI==", "AB"},
        {"QUJD=QQ==", "ABCA"},
        // an "=" that cannot complete the group is passed over
        {"QQ=x=", "A\x0c"},
        // unused low bits of the last character are ignored
        {"QR==", "A"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text), bytesOf(c.bytes)) << c.text;

    // The 60 bytes encode to 80 characters, wrapped here into lines of 64 and 16.
    std::string lines;
    const std::string text = base64Encode(std::string_view("a certificate body that is long enough to wrap at sixty-four"));
    for (size_t i = 0; i < text.size(); i += 64) lines += text.substr(i, 64) + "\n";
    EXPECT_EQ(base64Decode(lines), base64Decode(text));
}

// Unlike other characters outside the alphabet, non-ASCII bytes are not skipped, and they are
// refused even after the "==" where decoding would have ended.
TEST(Base64, DecodeRejectsIncompleteGroupsAndNonAscii) {
    const char* cases[] = {"Q", "QQ", "QUI", "QUJDR", "Q=U=I", "QUJD\xc3\xa9", "QQ==\xc3\xa9"};
    for (const char* text : cases) EXPECT_THROW(base64Decode(text), ConversionError) << text;
}
