/*
 * Cuts a byte stream into lines, keeping an unfinished line for the next call and discarding an
 * overlong one up to its newline.
 */
#include "Device/Meteo/MeteoLines.h"

#include "logger.h"

namespace quorral {

std::vector<std::string> MeteoLines::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    for (const char c : bytes) {
        if (!dropping_) buffer_ += c;
        if (c == '\n') {
            // The first byte is cut off and the newline kept.
            if (!dropping_) lines.push_back(buffer_.substr(1));
            buffer_.clear();
            dropping_ = false;
        } else if (!dropping_ && buffer_.size() > maxLine_) {
            logger().warning("Meteo line longer than", maxLine_, "bytes dropped");
            buffer_.clear();
            dropping_ = true;
        }
    }
    return lines;
}

}  // namespace quorral
