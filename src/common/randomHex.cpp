/*
 * Fills a fixed stack buffer from OpenSSL's generator and spells each byte as two hex digits, high
 * half first.
 */
#include "common/randomHex.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace quorral {

std::string randomHex(std::size_t bytes) {
    std::array<unsigned char, 64> buffer{};
    // A request above 64 bytes throws before anything is written past the buffer.
    if (bytes > buffer.size() || RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) {
        throw std::runtime_error("No secure random bytes available");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (std::size_t i = 0; i < bytes; ++i) {
        out += digits[buffer[i] >> 4];
        out += digits[buffer[i] & 0x0f];
    }
    // A plain fill could be optimized away, leaving the raw secret on the stack.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return out;
}

}  // namespace quorral
