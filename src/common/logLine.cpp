#include "common/logLine.h"

namespace quorral {

std::string cappedLogText(std::string_view text) {
    if (text.size() <= maxLogTextBytes) return std::string(text);
    const std::string mark = " [cut: " + std::to_string(text.size()) + " bytes in all]";
    std::size_t keep = maxLogTextBytes - mark.size();
    // Never split a UTF-8 sequence: back up over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return std::string(text.substr(0, keep)) + mark;
}

}  // namespace quorral
