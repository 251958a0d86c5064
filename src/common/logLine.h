#pragma once
// One log entry is one line, whatever text it carries, and its text is
// bounded.
//
// Escapes: a line feed, a carriage return and a tab are \n, \r and \t; every
// other control character (below 0x20, and DEL) is \x with two lower-case
// hexadecimal digits; a C1 control character (U+0080..U+009F) is \x with the
// digits of its second byte; a lone surrogate (as the command reader keeps
// it, ED A0..BF 80..BF) is \u with four digits. The logger escapes so every
// entry, and with them every byte that is no part of valid UTF-8 (\x and its
// digits); all else, backslashes included, stands as it is, so a text that
// needs no escape is written unchanged. The map notation of log lines quotes
// its texts with the same escapes.
//
// Bound: a longer text is cut at a character boundary and ends with the
// mark " [cut: <n> bytes in all]", so that no line of a log file exceeds
// 64 KiB with its time and level.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorral {

inline constexpr std::size_t maxLogTextBytes = 64 * 1024 - 128;

std::string cappedLogText(std::string_view text);

// The length of the control character or lone surrogate that starts at
// text[i] (1, 2 or 3 bytes), or 0 when none starts there.
std::size_t controlSequenceAt(std::string_view text, std::size_t i);

// Appends the escape of one such sequence.
template <class Out>
void appendControlEscape(Out& out, std::string_view sequence) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto first = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) {
        switch (first) {
            case '\n': out += std::string_view("\\n"); return;
            case '\r': out += std::string_view("\\r"); return;
            case '\t': out += std::string_view("\\t"); return;
            default: break;
        }
        const char escape[4] = {'\\', 'x', hex[first >> 4], hex[first & 0xf]};
        out += std::string_view(escape, 4);
        return;
    }
    const auto second = static_cast<unsigned char>(sequence[1]);
    if (sequence.size() == 2) {
        const char escape[4] = {'\\', 'x', hex[second >> 4], hex[second & 0xf]};
        out += std::string_view(escape, 4);
        return;
    }
    const unsigned unit =
        0xd000u | ((second & 0x3fu) << 6) | (static_cast<unsigned char>(sequence[2]) & 0x3fu);
    const char escape[6] = {'\\', 'u', hex[(unit >> 12) & 0xf], hex[(unit >> 8) & 0xf], hex[(unit >> 4) & 0xf],
                            hex[unit & 0xf]};
    out += std::string_view(escape, 6);
}

// Whether `text` stands in a log line as it is: valid UTF-8 without a
// control character or a lone surrogate. Looks at plain ASCII eight bytes
// at a time and copies nothing.
bool isOneLineText(std::string_view text);

// Appends `text` as the logger writes it (see Escapes above).
void appendOneLineText(std::string& out, std::string_view text);
std::string oneLineText(std::string_view text);

}  // namespace quorral
