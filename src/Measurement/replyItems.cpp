#include "Measurement/replyItems.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace quorral {

namespace {

// The fields of text between ',' separators.
void fieldsOf(std::string_view text, std::vector<std::string_view>& fields) {
    fields.clear();
    // One pass over the bytes: the fields are short, a search per field
    // costs more than it saves.
    const char* const data = text.data();
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (data[at] == ',') {
            fields.emplace_back(data + start, at - start);
            start = at + 1;
        }
    }
    fields.emplace_back(data + start, text.size() - start);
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

// The position of the first ',' at or after `from`; `size` when there is
// none. Eight bytes at a time: the fields are short, so a search call per
// field costs more than the search.
std::size_t nextComma(const char* data, std::size_t from, std::size_t size) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    constexpr std::uint64_t commas = ones * static_cast<unsigned char>(',');
    std::size_t at = from;
    for (; at + 8 <= size; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + at, 8);
        const std::uint64_t x = word ^ commas;
        const std::uint64_t found = (x - ones) & ~x & highs;  // the lowest set byte is exact
        if (found) return at + static_cast<std::size_t>(std::countr_zero(found) / 8);
    }
    for (; at < size; ++at) {
        if (data[at] == ',') return at;
    }
    return size;
}

// The usual reply: after the first (empty) field come the markers "1",
// "2" … "n" in order, each followed by at least one item, the last one not
// the last field, and no other field is all digits. The parser's cut then
// gives profile k the fields between marker k and the next one. Taken in
// one pass over the bytes; false, with items cleared, for any other reply.
bool usualItems(std::string_view body, std::vector<ReplyItem>& items) {
    const char* const data = body.data();
    const std::size_t size = body.size();
    if (size < 2 || data[0] != ',') return false;
    int profile = 0;          // the marker met last
    std::size_t fields = 1;   // fields so far, the empty first one counted
    std::size_t lastMarker = 0;
    std::size_t start = 1;
    for (std::size_t at = 1; at <= size; ++at) {
        at = nextComma(data, at, size);
        const std::string_view field(data + start, at - start);
        bool digits = !field.empty();
        int number = 0;
        for (const char c : field) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            number = number < 100000 ? number * 10 + (c - '0') : number;
        }
        if (digits) {
            // Only the next marker, in its plain form, after an item.
            if (number != profile + 1 || field.front() == '0' ||
                (profile > 0 && fields < lastMarker + 2)) {
                items.clear();
                return false;
            }
            ++profile;
            lastMarker = fields;
        } else {
            if (profile == 0) {
                items.clear();
                return false;
            }
            items.push_back({profile, field});
        }
        ++fields;
        start = at + 1;
    }
    if (profile == 0 || lastMarker + 1 >= fields) {
        items.clear();
        return false;
    }
    return true;
}

ReplyShape replyItems(std::string_view reply, std::vector<ReplyItem>& items) {
    items.clear();
    if (reply.size() < 3 || reply == "#2,?;") return ReplyShape::none;
    if (reply.back() != ';') return ReplyShape::incomplete;
    // The profiles as MeasurementParser::splitProfiles cuts them: the text
    // between the first marker ",k," and the next one (or the end) holds
    // the profiles from k on; profile 0 is a reply without any marker.
    // Worked on the fields of the reply: the text ",k," is a field "k" with
    // a ',' on both sides.
    if (usualItems(reply.substr(2, reply.size() - 3), items)) return ReplyShape::items;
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
