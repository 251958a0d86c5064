/*
 * Cuts a cloud request into a prefix and commands, reads the payload length out of a "#9,6,"
 * command, and puts the frame before a reply. A request passes through parse first; the prefix
 * kept there later decides whether checkStarting adds a frame at all. The functions share no
 * state.
 */
#include "pellora/PelloraFrame.h"

#include "common/wholeNumber.h"

#include <stdexcept>

namespace quorral {

PelloraFrame PelloraFrame::parse(std::string_view request) {
    PelloraFrame frame;
    const auto first = request.find('#');
    std::string_view prefix = request.substr(0, first);
    if (!prefix.empty() && prefix.back() == ';') prefix.remove_suffix(1);
    frame.prefix = std::string(prefix);
    if (first == std::string_view::npos) return frame;
    std::size_t start = first;
    while (start < request.size()) {
        // The search begins one past the current "#", or it would find that same one again.
        // "ab1;#1,2;#7,GP;" gives the prefix "ab1" and the commands "#1,2;" and "#7,GP;".
        auto next = request.find('#', start + 1);
        if (next == std::string_view::npos) next = request.size();
        frame.commands.emplace_back(request.substr(start, next - start));
        start = next;
    }
    return frame;
}

bool announcesPayload(std::string_view command) { return command.starts_with("#9,6,"); }

std::size_t announcedPayloadLength(std::string_view command) {
    // For "#9,6,1024;" the field is "1024;", and dropping its last character leaves "1024".
    std::string_view field = command.substr(command.rfind(',') + 1);
    if (!field.empty()) field.remove_suffix(1);
    const auto length = tryParseInteger(field);
    if (!length || *length < 0) {
        throw std::invalid_argument("invalid payload length \"" + std::string(field) + "\" in " + std::string(command));
    }
    if (static_cast<unsigned long long>(*length) > maxPelloraPayload) {
        throw std::length_error("payload of " + std::to_string(*length) + " bytes announced, more than the " +
                                std::to_string(maxPelloraPayload) + " allowed");
    }
    return static_cast<std::size_t>(*length);
}

std::string checkStarting(std::string_view pre, std::string_view resp) {
    if (pre.empty()) return std::string(resp);
    if (resp.empty()) throw std::invalid_argument("an empty reply cannot be framed");
    const std::string_view mark = pre.substr(1, 2);
    std::string out;
    out.reserve(resp.size() + 7);
    if (resp.back() != ';') {
        out += '<';
        out += mark;
        const auto length = static_cast<std::uint32_t>(resp.size());
        // Lowest byte first: 300 (0x12C) goes out as 2C 01 00 00. The length counts the reply
        // alone, not the mark or itself.
        for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((length >> shift) & 0xFF);
    } else {
        out += '>';
        out += mark;
    }
    out += resp;
    return out;
}

}  // namespace quorral
