#include "common/logLine.h"

#include "common/jsonText.h"

#include <cstdint>
#include <cstring>

namespace quorral {

std::string cappedLogText(std::string_view text) {
    if (text.size() <= maxLogTextBytes) return std::string(text);
    const std::string mark = " [cut: " + std::to_string(text.size()) + " bytes in all]";
    std::size_t keep = maxLogTextBytes - mark.size();
    // Never split a UTF-8 sequence: back up over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return std::string(text.substr(0, keep)) + mark;
}

std::size_t controlSequenceAt(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return 1;
    const auto next = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (c == 0xc2 && i + 1 < text.size() && next(1) >= 0x80 && next(1) <= 0x9f) return 2;
    if (c == 0xed && i + 2 < text.size() && next(1) >= 0xa0 && next(1) <= 0xbf && (next(2) & 0xc0) == 0x80) return 3;
    return 0;
}

namespace {

// Whether any of the eight bytes of w is below 0x20, DEL or from 0x80 up.
// Each test sets the high bit of a byte that matches; borrows and carries
// start only at a matching byte, so a word of printable ASCII never matches.
bool anyNotPrintable(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const std::uint64_t found = (w - ones * 0x20) | (w + ones);
    return (((found & ~w) | w) & highs) != 0;
}

}  // namespace

bool isOneLineText(std::string_view text) {
    const char* const begin = text.data();
    std::size_t i = 0;
    while (i < text.size()) {
        // Printable ASCII, the text of nearly every line, a word at a time.
        while (text.size() - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, begin + i, 8);
            if (anyNotPrintable(w)) break;
            i += 8;
        }
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            ++i;
            continue;
        }
        if (c < 0x80 || controlSequenceAt(text, i) != 0) return false;
        const std::size_t length = wellFormedUtf8Length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

void appendOneLineText(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // Characters kept as they are go out in runs.
    std::size_t keptFrom = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) continue;
        const std::size_t control = controlSequenceAt(text, i);
        if (control == 0) {
            if (const std::size_t length = wellFormedUtf8Length(text, i); length != 0) {
                i += length - 1;
                continue;
            }
        }
        out.append(text, keptFrom, i - keptFrom);
        if (control != 0) {
            appendControlEscape(out, text.substr(i, control));
            i += control - 1;
        } else {
            // A byte that is no part of valid UTF-8.
            const char escape[4] = {'\\', 'x', hex[c >> 4], hex[c & 0xf]};
            out.append(escape, 4);
        }
        keptFrom = i + 1;
    }
    out.append(text, keptFrom);
}

std::string oneLineText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    appendOneLineText(out, text);
    return out;
}

}  // namespace quorral
