/*
 * Checks the filter that follows a client's WebSocket frames in the raw byte stream and overwrites
 * close codes a client may not send with zero, in place and without changing any length. The
 * helpers build masked frames, cut them into pieces and read the code back out of the result.
 * ClientFrames::read() returns how many leading bytes may go on; the caller must present the rest
 * again in front of the next bytes, as passedInPieces does.
 */
#include "channels/clientFrames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorral {
namespace {

const std::string key = "\x37\xfa\x21\x3d";

// A frame as a client writes it: masked with `key`.
std::string clientFrame(unsigned opcode, const std::string& payload) {
    // 0x80 marks the frame as final, so a close, opcode 8, begins with 0x88. In the second byte
    // the same bit says that the payload is masked.
    std::string frame(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        // A length of 126 announces two more length bytes, high byte first: 300 becomes 0x01 0x2C.
        // This helper therefore handles payloads of up to 65535 bytes.
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    }
    frame += key;
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
    return frame;
}

std::string closePayload(std::uint16_t code, const std::string& reason = "") {
    // The code comes first, high byte first: 5000 is 0x1388 and gives the bytes 0x13 0x88.
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// The close code of the (last) close frame, unmasked.
std::uint16_t closeCodeOf(const std::string& frames) {
    // The payload starts 6 bytes on, after two header bytes and four of the key. This holds for a
    // masked close frame with a payload under 126 bytes, with no further 0x88 byte behind its
    // first.
    const std::size_t at = frames.rfind(static_cast<char>(0x88));
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(frames[at + 6 + i] ^ key[i]); };
    return static_cast<std::uint16_t>(byte(0) << 8 | byte(1));
}

// What the check passes on when the bytes come in pieces of `piece`: the
// bytes it holds back come again in front of the next piece.
std::string passedInPieces(const std::string& frames, std::size_t piece) {
    ClientFrames check;
    std::string passed;
    std::string held;
    for (std::size_t at = 0; at < frames.size(); at += piece) {
        std::string chunk = held + frames.substr(at, piece);
        // read() may change the bytes it is given, so both the passed and the held part are taken
        // from chunk afterwards, not from frames.
        const std::size_t pass = check.read(reinterpret_cast<unsigned char*>(chunk.data()), chunk.size());
        passed += chunk.substr(0, pass);
        held = chunk.substr(pass);
    }
    // Once the last frame is complete, nothing may remain held back.
    EXPECT_EQ(held, "") << piece;
    return passed;
}

TEST(ClientFrames, CloseCodesAClientMayNotSendBecomeZero) {
    // The values sit on both sides of the limits: 2999 and 3000, 4999 and 5000, and the reserved
    // codes 1004 to 1006 and 1015 among allowed ones.
    const struct {
        std::uint16_t code;
        bool allowed;
    } cases[] = {
        {1000, true}, {1001, true}, {1003, true}, {1007, true}, {1011, true}, {1014, true},
        {3000, true}, {4999, true}, {0, false},   {999, false}, {1004, false}, {1005, false},
        {1006, false}, {1015, false}, {2999, false}, {5000, false}, {65535, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isClientCloseCode(c.code), c.allowed) << c.code;
        std::string frame = clientFrame(0x8, closePayload(c.code, "bye"));
        ClientFrames check;
        // The whole frame passes even when its code is refused: only the two code bytes change,
        // and the reason stays.
        EXPECT_EQ(check.read(reinterpret_cast<unsigned char*>(frame.data()), frame.size()), frame.size());
        EXPECT_EQ(closeCodeOf(frame), c.allowed ? c.code : 0) << c.code;
    }
}

TEST(ClientFrames, FramesInAnyPiecesAreFollowedAndOnlyTheCloseCodeChanges) {
    // A text frame of 300 bytes whose payload looks like close frames, a
    // ping, then a close with 5000: only the close's code changes.
    const std::string lookalike = clientFrame(0x8, closePayload(5000));
    // Each lookalike is 8 bytes long, so 38 of them make 304, cut to 300. That is over 125 and
    // brings in the longer header.
    std::string text;
    while (text.size() < 300) text += lookalike;
    const std::string frames = clientFrame(0x1, text.substr(0, 300)) + clientFrame(0x9, "ping") +
                               clientFrame(0x8, closePayload(5000, "r"));
    std::string expected = frames;
    // The frame ends with two code bytes and the masked "r". A code of zero masked with the key is
    // the key itself, so its first two bytes are expected there.
    expected[expected.size() - 3] = key[0];
    expected[expected.size() - 2] = key[1];
    // Pieces of one byte cut at every possible place, including inside headers, key and code; the
    // last size gives everything at once.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{7}, std::size_t{64},
                                    frames.size()}) {
        const std::string passed = passedInPieces(frames, piece);
        EXPECT_EQ(passed, expected) << piece;
        EXPECT_EQ(closeCodeOf(passed), 0) << piece;
    }
    // An allowed code passes unchanged, however it is cut.
    const std::string allowed = clientFrame(0x1, "{}") + clientFrame(0x8, closePayload(4000));
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, allowed.size()}) {
        EXPECT_EQ(passedInPieces(allowed, piece), allowed) << piece;
    }
}

TEST(ClientFrames, CloseFramesTheLibraryRefusesByItselfPassAsTheyAre) {
    // The second byte, 0x02, lacks the mask bit. The other two frames are masked but too short to
    // hold a two-byte code, so in none of the three is there a code to replace.
    std::string unmasked = "\x88\x02\x13\x88";  // 5000, not masked
    std::string empty = clientFrame(0x8, "");
    std::string oneByte = clientFrame(0x8, "\x13");
    for (std::string* frame : {&unmasked, &empty, &oneByte}) {
        const std::string before = *frame;
        ClientFrames check;
        EXPECT_EQ(check.read(reinterpret_cast<unsigned char*>(frame->data()), frame->size()), frame->size());
        EXPECT_EQ(*frame, before);
    }
}

}  // namespace
}  // namespace quorral
