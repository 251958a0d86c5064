#pragma once
// Secrets made of cryptographically secure random bytes.
#include <cstddef>
#include <string>

namespace quorral {

// `bytes` random bytes (at most 64) as lowercase hexadecimal digits; throws
// std::runtime_error when the system has no secure random bytes.
std::string randomHex(std::size_t bytes);

}  // namespace quorral
