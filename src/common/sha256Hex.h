#pragma once
// SHA-256 digests as text: the password file's digest and the checksum of
// a downloaded updater. A pure function, safe from any thread.
#include <string>
#include <string_view>

namespace quorral {

// SHA-256 of the bytes, as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace quorral
