/*
 * Builds the replies that simulated devices hand to whatever carries them. The factories set the
 * head length along with the bytes, so that code further on can tell a reply's head from its
 * payload without parsing it again. The refusal text is derived from the command's own head, which
 * lets a device or a fault refuse a command it does not understand.
 */
#include "SimDevice.h"

namespace quorral::sim {

std::string SimCommand::items() const {
    if (head.size() < 3 || head[2] != ',') return {};
    std::string out = head.substr(3);
    if (!out.empty() && (out.back() == ';' || out.back() == ',')) out.pop_back();
    return out;
}

SimReply SimReply::text(std::string text) {
    SimReply reply;
    reply.headLength = text.size();
    reply.bytes = std::move(text);
    return reply;
}

SimReply SimReply::counted(std::string_view headWithoutCount, const Bytes& payload) {
    SimReply reply;
    reply.kind = Kind::Counted;
    reply.bytes = std::string(headWithoutCount) + std::to_string(payload.size()) + ";";
    reply.headLength = reply.bytes.size();
    reply.bytes += payload;
    return reply;
}

SimReply SimReply::spectrum(Bytes bytes) {
    SimReply reply;
    reply.kind = Kind::Spectrum;
    reply.headLength = 3;
    reply.bytes = std::move(bytes);
    return reply;
}

SimReply SimReply::binary(std::string_view head, const Bytes& payload) {
    SimReply reply;
    reply.kind = Kind::Binary;
    reply.bytes = std::string(head) + payload;
    reply.headLength = head.size();
    return reply;
}

std::string questionReply(std::string_view head) {
    if (head.size() < 2 || head[0] != '#') return "#?;";
    const std::string group(head.substr(0, 2));
    if (head.size() < 4 || head[2] != ',') return group + ",?;";
    std::string_view items = head.substr(3);
    if (!items.empty() && (items.back() == ';' || items.back() == ',')) items.remove_suffix(1);
    const std::string_view first = items.substr(0, items.find(','));
    if (first.size() >= 2 && first.back() == '?' && first.find('?') == first.size() - 1 && group == "#1") {
        return group + "," + std::string(first) + ";";
    }
    if (first.empty() || first.find('?') != std::string_view::npos) return group + ",?;";
    return group + "," + std::string(first) + ",?;";
}

}  // namespace quorral::sim
