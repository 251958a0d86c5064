#pragma once
// The items of a result reply ("#2," then per profile "," k "," and its
// items, then ";") as views into the reply, profile by profile in the order
// MeasurementParser::parse_measurement reads them, without copying the
// reply. For readers that make the values of many replies and look the
// items up instead of parsing each again.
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

// Fills items (cleared first) with the reply's items; none for a reply that
// is not of the shape items.
ReplyShape replyItems(std::string_view reply, std::vector<ReplyItem>& items);

}  // namespace quorral
