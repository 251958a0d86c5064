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

// The ',' bytes of eight bytes read as one little-endian word: the high bit
// of each byte that is one, exactly.
std::uint64_t commaBits(std::uint64_t word) {
    constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL;
    const std::uint64_t x = word ^ (0x0101010101010101ULL * static_cast<unsigned char>(','));
    return ~(((x & low7) + low7) | x | low7);
}

// The usual reply: after the first (empty) field come the markers "1",
// "2" … "n" in order, each followed by at least one item, the last one not
// the last field, and no other field is all digits. The parser's cut then
// gives profile k the fields between marker k and the next one. Taken in
// one pass over the bytes, eight at a time; false, with items cleared, for
// any other reply.
bool usualItems(std::string_view body, std::vector<ReplyItem>& items, const PassedOver& passedOver) {
    const char* const data = body.data();
    const std::size_t size = body.size();
    if (size < 2 || data[0] != ',') return false;
    int profile = 0;          // the marker met last
    std::size_t fields = 1;   // fields so far, the empty first one counted
    std::size_t lastMarker = 0;
    std::size_t start = 1;
    // The field from start up to end; false when the reply is not usual.
    const auto field = [&](std::size_t end) {
        const std::string_view text(data + start, end - start);
        start = end + 1;
        ++fields;
        if (!text.empty() && text.front() >= '0' && text.front() <= '9') {
            bool digits = true;
            int number = 0;
            for (const char c : text) {
                if (c < '0' || c > '9') {
                    digits = false;
                    break;
                }
                number = number < 100000 ? number * 10 + (c - '0') : number;
            }
            if (digits) {
                // Only the next marker, in its plain form, after an item.
                const std::size_t at = fields - 1;
                if (number != profile + 1 || text.front() == '0' || (profile > 0 && at < lastMarker + 2)) return false;
                ++profile;
                lastMarker = at;
                return true;
            }
        }
        if (profile == 0) return false;
        if (!passedOver.has(profile, text)) items.push_back({profile, text});
        return true;
    };
    std::size_t at = 1;
    for (; at + 8 <= size; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + at, 8);
        for (std::uint64_t commas = commaBits(word); commas != 0; commas &= commas - 1) {
            if (!field(at + static_cast<std::size_t>(std::countr_zero(commas) / 8))) {
                items.clear();
                return false;
            }
        }
    }
    for (; at < size; ++at) {
        if (data[at] == ',' && !field(at)) {
            items.clear();
            return false;
        }
    }
    if (!field(size) || profile == 0 || lastMarker + 1 >= fields) {
        items.clear();
        return false;
    }
    return true;
}

}  // namespace

ReplyShape replyItems(std::string_view reply, std::vector<ReplyItem>& items) {
    static const PassedOver none;
    return replyItems(reply, items, none);
}

ReplyShape replyItems(std::string_view reply, std::vector<ReplyItem>& items, const PassedOver& passedOver) {
    items.clear();
    if (reply.size() < 3 || reply == "#2,?;") return ReplyShape::none;
    if (reply.back() != ';') return ReplyShape::incomplete;
    // The profiles as MeasurementParser::splitProfiles cuts them: the text
    // between the first marker ",k," and the next one (or the end) holds
    // the profiles from k on; profile 0 is a reply without any marker.
    // Worked on the fields of the reply: the text ",k," is a field "k" with
    // a ',' on both sides.
    if (usualItems(reply.substr(2, reply.size() - 3), items, passedOver)) return ReplyShape::items;
    thread_local std::vector<std::string_view> fields;
    fieldsOf(reply.substr(2, reply.size() - 3), fields);
    const auto add = [&](int profile, std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; ++at) {
            if (!passedOver.has(profile, fields[at])) items.push_back({profile, fields[at]});
        }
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
