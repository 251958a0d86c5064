#pragma once
// The items of a result reply ("#2," then per profile "," k "," and its
// items, then ";") as views into the reply, profile by profile in the order
// MeasurementParser::parse_measurement reads them, without copying the
// reply. For readers that make the values of many replies and look the
// items up instead of parsing each again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorral {

struct ReplyItem {
    int profile;
    std::string_view text;  // the letter and what follows it ("A45.3"); may be empty
};

enum class ReplyShape {
    items,       // the reply's items were listed
    none,        // a reply without profiles ("#2,?;", the empty reply, too short)
    incomplete,  // a reply without its closing ";" (the parser logs and leaves it out)
};

// Items a reader has no use for, by profile (0 to 15) and first byte (1 to
// 127): they are left out of the list. Other items are always listed.
class PassedOver {
public:
    void add(int profile, unsigned char letter) {
        if (holds(profile, letter)) bits_[index(profile, letter) / 64] |= std::uint64_t{1} << (index(profile, letter) % 64);
    }
    bool has(int profile, std::string_view text) const {
        if (text.empty()) return false;
        const auto letter = static_cast<unsigned char>(text.front());
        return holds(profile, letter) && (bits_[index(profile, letter) / 64] >> (index(profile, letter) % 64) & 1);
    }

private:
    static bool holds(int profile, unsigned char letter) {
        return profile >= 0 && profile < 16 && letter != 0 && letter < 128;
    }
    static std::size_t index(int profile, unsigned char letter) { return static_cast<std::size_t>(profile) * 128 + letter; }
    std::array<std::uint64_t, 16 * 128 / 64> bits_{};
};

// Fills items (cleared first) with the reply's items; none for a reply that
// is not of the shape items. The shape is that of the whole reply, the
// items passed over included.
ReplyShape replyItems(std::string_view reply, std::vector<ReplyItem>& items);
ReplyShape replyItems(std::string_view reply, std::vector<ReplyItem>& items, const PassedOver& passedOver);

}  // namespace quorral
