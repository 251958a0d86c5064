/*
 * Makes one random secret on first use and checks values against it.
 */
#include "UserInterface/forwardProof.h"

#include "common/randomHex.h"

#include <openssl/crypto.h>

namespace quorral {

const std::string& forwardProof() {
    static const std::string secret = randomHex(32);
    return secret;
}

bool isForwardProof(std::string_view value) {
    const std::string& secret = forwardProof();
    // The sizes must match first, as CRYPTO_memcmp reads secret.size() bytes of both.
    return value.size() == secret.size() && CRYPTO_memcmp(value.data(), secret.data(), secret.size()) == 0;
}

}  // namespace quorral
