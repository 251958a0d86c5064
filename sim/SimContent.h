#pragma once
// The bytes of a simulated file. Large files are never held in memory: a
// generator gives the byte at any position, always the same for the same
// seed, so a file can grow while it is read without its earlier bytes
// changing.
#include "Device/EndPoint.h"
#include "common/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorral::sim {

class SimContent {
public:
    enum class Kind { Pattern, Text, Zero, Literal };

    // Pseudo-random bytes (the default).
    static SimContent pattern(std::uint64_t seed);
    // Readable lines of fixed length: "<tag> line 00000042\n".
    static SimContent text(std::uint64_t seed);
    static SimContent zero();
    // Exactly these bytes; reads past their end give nothing.
    static SimContent literal(Bytes bytes);

    // A content description from a scenario: "pattern", "text", "zero",
    // {"generator": "pattern"|"text"|"zero", "seed": n}, {"text": "..."} or
    // {"base64": "..."}. Throws std::invalid_argument on anything else.
    static SimContent fromJson(const Json& description, std::uint64_t defaultSeed);

    Kind kind() const { return kind_; }
    // The literal bytes; empty for generated content.
    const Bytes& literalBytes() const { return literal_; }

    // The bytes from `offset` on, at most `length` of them, of a file of
    // `size` bytes.
    Bytes read(std::uint64_t size, std::uint64_t offset, std::uint64_t length) const;

private:
    SimContent(Kind kind, std::uint64_t seed, Bytes literal = {});
    char byteAt(std::uint64_t position) const;

    Kind kind_;
    std::uint64_t seed_;
    Bytes literal_;
};

// A fast, well-mixed 64-bit hash; the simulator's source of repeatable noise.
std::uint64_t simMix(std::uint64_t value);
// A hash of a text that is the same on every platform and build.
std::uint64_t simHash(std::string_view text);

}  // namespace quorral::sim
