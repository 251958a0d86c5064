/*
 * Computes the bytes of a simulated file from a seed and a position, or copies them from a
 * literal. A read first clamps its range to the file's size, then fills the result for its kind.
 * No state is kept between reads, so overlapping reads agree whatever their order or length.
 */
#include "SimContent.h"

#include "common/base64.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace quorral::sim {

namespace {

constexpr std::uint64_t kLineLength = 24;  // "SSSS line NNNNNNNNNNNNN\n"

}  // namespace

// The SplitMix64 step. Additions, xor-shifts and odd multipliers can all be undone modulo 2^64, so
// different inputs never give the same result.
std::uint64_t simMix(std::uint64_t value) {
    value += 0x9E3779B97F4A7C15ULL;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
}

std::uint64_t simHash(std::string_view text) {
    std::uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
    // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which would
    // change the hash between platforms.
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    return simMix(hash);
}

SimContent::SimContent(Kind kind, std::uint64_t seed, Bytes literal)
    : kind_(kind), seed_(seed), literal_(std::move(literal)) {}

SimContent SimContent::pattern(std::uint64_t seed) { return SimContent(Kind::Pattern, seed); }
SimContent SimContent::text(std::uint64_t seed) { return SimContent(Kind::Text, seed); }
SimContent SimContent::zero() { return SimContent(Kind::Zero, 0); }
SimContent SimContent::literal(Bytes bytes) { return SimContent(Kind::Literal, 0, std::move(bytes)); }

// When several keys are present, "text" wins over "base64" and that over "generator". A seed
// counts only beside "generator", and "zero" ignores it.
SimContent SimContent::fromJson(const Json& description, std::uint64_t defaultSeed) {
    auto byName = [&](const std::string& name, std::uint64_t seed) {
        if (name == "pattern") return pattern(seed);
        if (name == "text") return text(seed);
        if (name == "zero") return zero();
        throw std::invalid_argument("unknown content generator \"" + name + "\"");
    };
    if (description.is_string()) return byName(description.get<std::string>(), defaultSeed);
    if (!description.is_object()) throw std::invalid_argument("content must be a text or an object");
    if (description.contains("text")) return literal(description.at("text").get<std::string>());
    if (description.contains("base64")) {
        const auto bytes = base64Decode(description.at("base64").get<std::string>());
        return literal(Bytes(bytes.begin(), bytes.end()));
    }
    if (description.contains("generator")) {
        const std::uint64_t seed =
            description.contains("seed") ? description.at("seed").get<std::uint64_t>() : defaultSeed;
        return byName(description.at("generator").get<std::string>(), seed);
    }
    throw std::invalid_argument("content needs \"generator\", \"text\" or \"base64\"");
}

char SimContent::byteAt(std::uint64_t position) const {
    switch (kind_) {
        // Eight neighbouring positions share one mixed word, lowest byte first: position 13 takes
        // word 1 shifted right by 40 bits.
        case Kind::Pattern: return static_cast<char>(simMix(seed_ ^ simMix(position >> 3)) >> (8 * (position & 7)));
        case Kind::Text: {
            const std::uint64_t line = position / kLineLength;
            char buffer[kLineLength + 1];
            std::snprintf(buffer, sizeof buffer, "%04u line %013llu\n", static_cast<unsigned>(seed_ % 10000),
                          static_cast<unsigned long long>(line % 10000000000000ULL));
            return buffer[position % kLineLength];
        }
        case Kind::Zero: return '\0';
        case Kind::Literal: return position < literal_.size() ? literal_[position] : '\0';
    }
    return '\0';
}

Bytes SimContent::read(std::uint64_t size, std::uint64_t offset, std::uint64_t length) const {
    // A literal ends at its own length even if the file claims more: 10 bytes in a file of 100,
    // read from offset 8, give 2.
    if (kind_ == Kind::Literal) size = std::min<std::uint64_t>(size, literal_.size());
    // Must come before the subtraction below, which would wrap around for an offset past the end.
    if (offset >= size) return {};
    const std::uint64_t count = std::min(length, size - offset);
    if (kind_ == Kind::Literal) return literal_.substr(offset, count);
    Bytes out(count, '\0');
    if (kind_ == Kind::Zero) return out;
    if (kind_ == Kind::Pattern) {
        std::uint64_t word = 0;
        // No position shifted right by 3 reaches this value, so the first pass always computes a
        // word.
        std::uint64_t wordIndex = ~0ULL;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t position = offset + i;
            if ((position >> 3) != wordIndex) {
                wordIndex = position >> 3;
                // The same formula as in byteAt(), worked out once per word instead of once per
                // byte; the two must stay alike.
                word = simMix(seed_ ^ simMix(wordIndex));
            }
            out[i] = static_cast<char>(word >> (8 * (position & 7)));
        }
        return out;
    }
    for (std::uint64_t i = 0; i < count; ++i) out[i] = byteAt(offset + i);
    return out;
}

}  // namespace quorral::sim
