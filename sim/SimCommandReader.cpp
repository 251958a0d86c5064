/*
 * Gathers written bytes in a buffer and cuts finished commands off its front, asking the device
 * how long the head and its payload are; an unfinished command stays buffered for the next feed().
 */
#include "SimCommandReader.h"

namespace quorral::sim {

std::vector<SimCommand> SimCommandReader::feed(std::string_view bytes) {
    std::vector<SimCommand> commands;
    feed(bytes, commands);
    return commands;
}

void SimCommandReader::feed(std::string_view bytes, std::vector<SimCommand>& commands) {
    commands.clear();
    buffer_.append(bytes);
    for (;;) {
        const auto start = buffer_.find('#');
        if (start == Bytes::npos) {
            buffer_.clear();
            break;
        }
        buffer_.erase(0, start);
        std::size_t headLength = 0;
        if (const auto comma = device_.commaHeadLength(buffer_)) {
            if (*comma == 0) break;  // an upload head, not complete yet
            headLength = *comma;
        } else {
            const auto end = buffer_.find(';');
            if (end == Bytes::npos) break;
            headLength = end + 1;
        }
        const std::string_view head(buffer_.data(), headLength);
        const std::size_t payload = device_.payloadLength(head);
        // Head and payload stay buffered together, so the next piece measures the head afresh: 10
        // head bytes with 100 of payload wait until 110 are there.
        if (buffer_.size() < headLength + payload) break;
        // `head` points into buffer_, so it is copied before the erase below.
        commands.push_back(SimCommand{std::string(head), buffer_.substr(headLength, payload)});
        buffer_.erase(0, headLength + payload);
    }
}

void SimCommandReader::reset() { buffer_.clear(); }

}  // namespace quorral::sim
