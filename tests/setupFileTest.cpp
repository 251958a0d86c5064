/*
 * Checks how a setup file is made from raw bytes: the name read from offset 34, the failures for
 * missing or badly encoded bytes, and the 32-byte header. The name cases go through the object and
 * through setupNameBytes, which must agree.
 */
#include "setupFile.h"

#include <gtest/gtest.h>

using namespace quorral;

namespace {

// Letters repeat from A, so byte 34 is 34 % 26 = 8, an I. A zero index at or past size leaves the
// bytes without a zero.
std::string withZeroAt(std::size_t size, std::size_t zero) {
    std::string bytes(size, 'A');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 26);
    if (zero < size) bytes[zero] = '\0';
    return bytes;
}

}  // namespace

TEST(SetupFile, NameRunsFromOffset34ToTheFirstZeroByte) {
    const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
        {"zero at 38", withZeroAt(40, 38), "IJKL"},
        {"zero right at 34", withZeroAt(40, 34), ""},
        {"no zero after 34", withZeroAt(40, 10), ""},
        {"34 bytes", withZeroAt(34, 99), ""},
        {"a zero before 34 does not end the name", withZeroAt(40, 20).replace(36, 1, std::string(1, '\0')), "IJ"},
    };
    for (const auto& [label, bytes, name] : cases) {
        SCOPED_TRACE(label);
        const setupFile file(bytes);
        EXPECT_EQ(file.name(), name);
        EXPECT_EQ(file.size(), static_cast<long long>(bytes.size()));
        EXPECT_EQ(file.content(), bytes);
        EXPECT_TRUE(file);
        EXPECT_EQ(setupNameBytes(bytes), name);
    }
}

TEST(SetupFile, EmptyBytesGiveAFalseFileAndMissingBytesOrABadNameFail) {
    EXPECT_FALSE(setupFile(std::string()));
    try {
        setupFile missing(std::nullopt);
        ADD_FAILURE() << "no failure";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid bytes provided for setupFile");
    }
    std::string badName = withZeroAt(40, 38);
    // Byte 35 lies inside the name, which ends at 38, and 0xFF cannot occur in UTF-8.
    badName[35] = '\xff';
    EXPECT_THROW(setupFile{badName}, std::invalid_argument);
}

TEST(SetupFile, HeaderIsTheFixed32Bytes) {
    // The length 12 keeps the zero bytes that would otherwise end the literal; 12 + 20 makes 32.
    const std::string expected = std::string("Ludvue\x1a\x00\x20\x00\x31\x00", 12) + std::string(20, '\0');
    EXPECT_EQ(setupFileHeader(), expected);
}
