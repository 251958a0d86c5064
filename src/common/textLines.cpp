/*
 * Splits and trims by index searches alone; lines come back as new strings because their ends are
 * rewritten, while fields and trimmed text are views that must not outlive the caller's buffer.
 */
#include "common/textLines.h"

#include <algorithm>

namespace quorral {

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            // Skips the LF of a CR LF pair so that the pair ends one line, not two; the size test
            // is needed because a CR may be the last character.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            line += '\n';
            lines.push_back(std::move(line));
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string_view> splitFields(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    // One allocation, not one for every doubling of a long reply.
    fields.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), separator)) + 1);
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        if (end == std::string_view::npos) {
            // The last piece may be empty: "a," gives "a" and "", which matches the reserved count
            // of one separator plus one.
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string_view trimWhitespace(std::string_view text) {
    constexpr std::string_view whitespace = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(whitespace);
    return text.substr(first, last - first + 1);
}

}  // namespace quorral
