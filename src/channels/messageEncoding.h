#pragma once
// The encoding of a client's binary message: JSON bytes may come in UTF-8,
// UTF-16 or UTF-32, told apart by a byte-order mark or, without one, by the
// zero bytes at the start (a JSON text begins with an ASCII character).
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorral {

class MessageEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bytes as UTF-8 text: a mark of UTF-32 (LE or BE) or UTF-16 (LE or BE)
// decodes in that encoding, a UTF-8 mark is dropped; without a mark, four
// or more bytes starting 00 00 are UTF-32 BE, 00 xx UTF-16 BE, xx 00 00 00
// UTF-32 LE, any other xx 00 UTF-16 LE (two bytes: 00 xx UTF-16 BE, xx 00
// UTF-16 LE); everything else is UTF-8 and is returned unchanged. Throws
// MessageEncodingError when the bytes are not text in the encoding found.
std::string utf8FromJsonBytes(std::string_view bytes);

}  // namespace quorral
