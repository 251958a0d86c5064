/*
 * Hashes the bytes in one OpenSSL call and spells the digest as hexadecimal text.
 */
#include "common/sha256Hex.h"

#include <openssl/sha.h>

#include <array>

namespace quorral {

std::string sha256Hex(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> hash{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), hash.data());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(hash.size() * 2);
    for (unsigned char byte : hash) {
        // The high half goes first and zeros are kept, so 0x0a gives "0a".
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

}  // namespace quorral
