/*
 * Checks the pool that keeps the large string buffers of replies for reuse, first directly and
 * then through the JSON writer that draws on it. A buffer of a size class comes back emptied but
 * with its memory, other sizes are freed, and the total held stays within a limit. The pool is
 * shared by the whole process, so the tests compare with what it held before or use bounds.
 */
#include "dispatch/RenderedJson.h"
#include "dispatch/replyPieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorral::test {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// Fills half the capacity, so a reused piece would show old text if it were not emptied.
std::string pieceOf(std::size_t capacity, char fill) {
    std::string piece = replyPieces::take(capacity);
    piece.assign(capacity / 2, fill);
    return piece;
}

TEST(ReplyPieces, APieceOfASizeClassComesBackEmptiedOthersAreFreed) {
    const std::size_t before = replyPieces::held();

    std::string large = pieceOf(MiB, 'x');
    const char* where = large.data();
    replyPieces::giveBack(std::move(large));
    EXPECT_EQ(replyPieces::held(), before + MiB);
    const std::string again = replyPieces::take(MiB);
    // The same address shows that the buffer itself came back and not a new one of equal size.
    EXPECT_EQ(again.data(), where);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.capacity(), MiB);
    EXPECT_EQ(replyPieces::held(), before);

    // Below the smallest class, and a capacity between two classes.
    for (const std::size_t capacity : {std::size_t{4096}, MiB + 4096, 3 * (std::size_t{1} << 16)}) {
        // The last of these is 196608 bytes, which lies between 131072 and 262144.
        std::string odd = replyPieces::take(capacity);
        replyPieces::giveBack(std::move(odd));
        EXPECT_TRUE(odd.empty()) << capacity;  // taken over in every case
        EXPECT_EQ(replyPieces::held(), before) << capacity;
    }
}

TEST(ReplyPieces, ThePoolKeepsNoMoreThanItsLimit) {
    std::vector<std::string> pieces;
    // Eight pieces more than the limit can hold, so some have to be freed.
    for (std::size_t i = 0; i < replyPieces::heldLimit / MiB + 8; ++i) pieces.push_back(pieceOf(MiB, 'y'));
    replyPieces::giveBack(pieces);
    EXPECT_TRUE(pieces.empty());
    // Full but for less than one piece (smaller ones may be kept already).
    EXPECT_LE(replyPieces::held(), replyPieces::heldLimit);
    EXPECT_GT(replyPieces::held(), replyPieces::heldLimit - MiB);
}

// A reply written into pieces that held an earlier, longer reply carries
// only its own bytes.
TEST(ReplyPieces, ARenderedReplyInKeptPiecesHoldsOnlyItsOwnText) {
    auto write = [](std::size_t records, const std::string& path) {
        RenderedJson out(64);
        out.beginArray();
        for (std::size_t i = 0; i < records; ++i) out.beginObject().key("path").text(path).endObject();
        out.endArray();
        return out.jsonText();
    };
    const std::string first = write(40000, std::string(100, 'a'));
    // A record takes 112 characters and a separator 2, so 40000 of them make about 4.5 million,
    // enough to spread over several large pieces. They are back in the pool once the writer is
    // gone.
    ASSERT_GT(first.size(), 2 * MiB);
    EXPECT_GT(replyPieces::held(), MiB);
    const std::string second = write(20000, "b");
    std::string expected = "[";
    for (std::size_t i = 0; i < 20000; ++i) expected += (i ? ", " : "") + std::string(R"({"path": "b"})");
    expected += "]";
    ASSERT_EQ(second.size(), expected.size());
    // Compared as a plain condition so that a failure does not print 300000 characters twice.
    EXPECT_TRUE(second == expected);
}

}  // namespace
}  // namespace quorral::test
