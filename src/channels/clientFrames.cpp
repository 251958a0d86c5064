#include "channels/clientFrames.h"

#include <algorithm>

namespace quorral {

namespace {

constexpr unsigned char closeOpcode = 0x8;
// The head of a masked close frame (its payload is at most 125 bytes, so
// its length is in the head's second byte) and the code after it.
constexpr std::size_t closeHeadBytes = 2 + 4;
constexpr std::size_t codeBytes = 2;

}  // namespace

bool isClientCloseCode(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::size_t ClientFrames::read(unsigned char* bytes, std::size_t size) {
    std::size_t at = 0;
    while (at < size && !done_) {
        if (payloadLeft_ > 0) {
            const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, size - at));
            payloadLeft_ -= skip;
            at += skip;
            continue;
        }
        if (headHave_ == 0 && (bytes[at] & 0x0F) == closeOpcode) {
            if (!closeFrame(bytes + at, size - at)) return at;
            done_ = true;
            break;
        }
        head_[headHave_++] = bytes[at++];
        if (headHave_ < 2) continue;
        const unsigned length7 = head_[1] & 0x7F;
        const std::size_t lengthBytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
        const std::size_t maskBytes = (head_[1] & 0x80) ? 4 : 0;
        if (headHave_ < 2 + lengthBytes + maskBytes) continue;
        std::uint64_t length = length7;
        if (lengthBytes > 0) {
            length = 0;
            for (std::size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | head_[2 + i];
        }
        payloadLeft_ = length;
        headHave_ = 0;
    }
    return size;
}

bool ClientFrames::closeFrame(unsigned char* bytes, std::size_t size) {
    if (size < 2) return false;
    const unsigned length = bytes[1] & 0x7F;
    // Unmasked, too long for a control frame or without a code: the
    // library refuses or takes it by itself.
    if ((bytes[1] & 0x80) == 0 || length > 125 || length < codeBytes) return true;
    if (size < closeHeadBytes + codeBytes) return false;
    const unsigned char* key = bytes + 2;
    unsigned char* code = bytes + closeHeadBytes;
    const auto value = static_cast<std::uint16_t>((code[0] ^ key[0]) << 8 | (code[1] ^ key[1]));
    if (!isClientCloseCode(value)) {
        code[0] = key[0];
        code[1] = key[1];
    }
    return true;
}

}  // namespace quorral
