#include "Measurement/replyItems.h"

#include <charconv>

namespace quorral {

namespace {

// The fields of text between ',' separators.
void fieldsOf(std::string_view text, std::vector<std::string_view>& fields) {
    fields.clear();
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(',', start);
        if (end == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return;
        }
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The first field equal to mark after `from` and before the last field of
// [from, to) (a field with a ',' on both sides within the range, as the
// text ",k," is met); `to` when there is none.
std::size_t markerAt(const std::vector<std::string_view>& fields, std::size_t from, std::size_t to,
                     std::string_view mark) {
    for (std::size_t at = from + 1; at + 1 < to; ++at) {
        if (fields[at] == mark) return at;
    }
    return to;
}

}  // namespace

ReplyShape replyItems(std::string_view reply, std::vector<ReplyItem>& items) {
    items.clear();
    if (reply.size() < 3 || reply == "#2,?;") return ReplyShape::none;
    if (reply.back() != ';') return ReplyShape::incomplete;
    // The profiles as MeasurementParser::splitProfiles cuts them: the text
    // between the first marker ",k," and the next one (or the end) holds
    // the profiles from k on; profile 0 is a reply without any marker.
    // Worked on the fields of the reply: the text ",k," is a field "k" with
    // a ',' on both sides.
    thread_local std::vector<std::string_view> fields;
    fieldsOf(reply.substr(2, reply.size() - 3), fields);
    const auto add = [&](int profile, std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; ++at) items.push_back({profile, fields[at]});
    };
    std::size_t from = 0;
    std::size_t to = fields.size();
    char digits[16];
    for (int k = 1;; ++k) {
        const char* end = std::to_chars(digits, digits + sizeof digits, k).ptr;
        const std::string_view mark(digits, static_cast<std::size_t>(end - digits));
        const auto at = markerAt(fields, from, to, mark);
        if (at == to) {
            add(k - 1, from, to);
            return ReplyShape::items;
        }
        if (k > 1) add(k - 1, from, at);
        const auto second = markerAt(fields, at + 1, to, mark);
        from = at + 1;
        to = second;
    }
}

}  // namespace quorral
