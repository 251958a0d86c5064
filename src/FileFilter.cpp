/*
 * Builds a filter from request values and tests file records against it. Extensions are put in
 * lower case once at construction and the record's extension at each call, both by the same
 * function, so a plain equality compares them. A bound given as a date alone is completed to
 * midnight before parsing. The call operator then only reads what the constructor prepared.
 */
#include "FileFilter.h"

#include <algorithm>
#include <stdexcept>

namespace quorral {

namespace {

constexpr std::string_view dateForm = "%Y-%m-%d %H:%M:%S";
constexpr std::string_view blanks = " \t\n\v\f\r\x1c\x1d\x1e\x1f";

// Lower case of ASCII and Latin-1 capitals in UTF-8 text; other characters stay.
std::string lowered(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c + 32);
        } else if (c == 0xC3 && i + 1 < text.size()) {
            // U+00C0 to U+00DE, except U+00D7, have their small letter 0x20 above.
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9E && next != 0x97) next = static_cast<unsigned char>(next + 0x20);
            out += static_cast<char>(c);
            out += static_cast<char>(next);
            // Both bytes of the pair are written by now, so the loop steps over the second.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Counts the bytes that do not continue a UTF-8 character (10xxxxxx), so a two-byte letter counts
// once.
std::size_t characterCount(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Only the length test uses the trimmed text. "2024-01-05" has 10 characters and is read as
// "2024-01-05 00:00:00"; the default "1000-1-1 0:0:0" has 14 and is read unchanged.
DateTime boundFrom(const std::string& text) {
    const auto first = text.find_first_not_of(blanks);
    const std::string_view trimmed =
        first == std::string::npos
            ? std::string_view()
            : std::string_view(text).substr(first, text.find_last_not_of(blanks) - first + 1);
    if (characterCount(trimmed) == 10) return parseDateTime(text + " 00:00:00", dateForm);
    return parseDateTime(text, dateForm);
}

std::vector<std::string> loweredAll(const std::vector<std::string>& types) {
    std::vector<std::string> out;
    out.reserve(types.size());
    for (const auto& type : types) out.push_back(lowered(type));
    return out;
}

}  // namespace

FileFilter::FileFilter(const std::vector<std::string>& types_, const std::string& start, const std::string& end)
    : types(loweredAll(types_)), startDate(boundFrom(start)), endDate(boundFrom(end)) {}

// The JSON kinds are all checked before the constructor parses a date, so a wrong kind is reported
// ahead of a malformed date text.
FileFilter FileFilter::fromJson(const Json& types, const Json& startDate, const Json& endDate) {
    if (!types.is_array()) throw std::invalid_argument("file types must be a list of texts");
    std::vector<std::string> names;
    for (const auto& type : types) {
        if (!type.is_string()) throw std::invalid_argument("file types must be a list of texts");
        names.push_back(type.get<std::string>());
    }
    if (!startDate.is_string() || !endDate.is_string()) throw std::invalid_argument("dates must be texts");
    return FileFilter(names, startDate.get<std::string>(), endDate.get<std::string>());
}

bool FileFilter::operator()(const DeviceFile& file) const {
    if (!types.empty() && std::find(types.begin(), types.end(), lowered(file.extension)) == types.end()) return false;
    if (file.creationDate < startDate) return false;
    if (file.creationDate > endDate) return false;
    return true;
}

}  // namespace quorral
