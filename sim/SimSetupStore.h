#pragma once
// The setups of a simulated instrument: the active setup image and the
// stored ones by name. A setup image is what the instrument sends after the
// 9-byte head of its setup reply; its name starts at byte 2 and ends at the
// first zero byte, its type code is LE16 at bytes 32 and 33 (the gateway
// reads both 32 bytes further on, behind its file header). Not
// thread-safe: its instrument guards it.
#include "Device/EndPoint.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorral::sim {

struct SimSetupItem {
    std::string name;
    std::size_t size = 1024;
};

class SimSetupStore {
public:
    // The 32-byte header the gateway puts in front of an image in a KVT file.
    static Bytes fileHeader();

    // A setup image of `size` bytes (at least 64, made even) with that
    // name and type code; the other bytes follow from the seed.
    static Bytes makeImage(std::string_view name, int typeCode, std::size_t size, std::uint64_t seed);
    // The name in an image: bytes 2 up to the first zero byte.
    static std::string nameOf(const Bytes& image);

    const Bytes& active() const { return active_; }
    void setActive(Bytes image) { active_ = std::move(image); }

    // Stores an image under its name; false when that name is taken and
    // `overwrite` is false.
    bool store(Bytes image, bool overwrite);
    std::optional<Bytes> find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    Bytes active_;
    std::map<std::string, Bytes, std::less<>> stored_;
};

}  // namespace quorral::sim
