/*
 * Encodes through OpenSSL a piece at a time and decodes with a small state machine of its own,
 * driven by a lookup table. The decoder keeps its place in the current group of four characters
 * and the bits not yet written out, so skipped characters may stand anywhere, even inside a group.
 */
#include "common/base64.h"

#include "common/conversionError.h"

#include <openssl/evp.h>
#include <algorithm>
#include <array>

namespace quorral {

namespace {

// Lies outside the values 0 to 63 that a character of the alphabet can have.
constexpr unsigned char kNotBase64 = 0xff;

// Maps a character to its place in the alphabet: "A" to 0, "a" to 26, "0" to 52, "/" to 63. "="
// stays unmapped, so the decoder tests for it before the lookup.
constexpr std::array<unsigned char, 256> makeBase64Table() {
    std::array<unsigned char, 256> table{};
    for (auto& entry : table) entry = kNotBase64;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    return table;
}

constexpr std::array<unsigned char, 256> kBase64Table = makeBase64Table();

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    // EVP_EncodeBlock takes an int length and ends its output with a NUL:
    // encode whole groups of three bytes a piece at a time, straight into
    // the result, which has room for the last NUL.
    const size_t length = (bytes.size() + 2) / 3 * 4;
    std::string out(length + 1, '\0');
    // A multiple of three, so only the last piece can end in "="; padding in the middle would
    // break the result. It also fits an int.
    constexpr size_t kPiece = 3 * 1024 * 1024;
    size_t written = 0;
    for (size_t done = 0; done < bytes.size();) {
        const size_t n = std::min(kPiece, bytes.size() - done);
        // The returned count leaves out the NUL, so the next piece overwrites it.
        written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                       bytes.data() + done, static_cast<int>(n)));
        done += n;
    }
    out.resize(written);
    return out;
}

std::string base64Encode(std::string_view bytes) {
    return base64Encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> base64Decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    int groupLength = 0;  // characters of the alphabet in the current group of four
    int pads = 0;         // "=" seen since the last character of the alphabet
    unsigned bits = 0;
    // Looks at the whole text first, so such a character fails even behind the closing "=", where
    // decoding would have stopped.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        throw ConversionError("Base64 text holds a character beyond ASCII");
    }
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '=') {
            // For "TQ==" the group holds two characters: the first "=" makes three, the second
            // makes four and ends the decoding with the single byte 77. With fewer than two
            // characters pads is not raised at all.
            if (groupLength >= 2 && groupLength + ++pads >= 4) return out;
            continue;
        }
        const unsigned char sextet = kBase64Table[c];
        if (sextet == kNotBase64) continue;
        // A further character of the alphabet continues the group, and the "=" seen before it no
        // longer count.
        pads = 0;
        switch (groupLength) {
            case 0:
                bits = sextet;
                groupLength = 1;
                break;
            case 1:
                // Each character after the first completes one byte. "TWFu" has the values 19, 22,
                // 5 and 46: 19 and 22 give 77 and leave 6, then 5 gives 97 and leaves 1, then 46
                // gives 110.
                out.push_back(static_cast<std::uint8_t>((bits << 2) | (sextet >> 4)));
                bits = sextet & 0x0f;
                groupLength = 2;
                break;
            case 2:
                out.push_back(static_cast<std::uint8_t>((bits << 4) | (sextet >> 2)));
                bits = sextet & 0x03;
                groupLength = 3;
                break;
            default:
                out.push_back(static_cast<std::uint8_t>((bits << 6) | sextet));
                bits = 0;
                groupLength = 0;
                break;
        }
    }
    // Reached when no "=" completed a group: "TQ" and "TQ=" both fail here, while an empty text
    // passes and gives no bytes.
    if (groupLength != 0) throw ConversionError("Base64 text ends in an incomplete group");
    return out;
}

}  // namespace quorral
