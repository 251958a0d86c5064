#pragma once
// What a simulated USB device is to its endpoint: something that takes the
// commands the host writes and answers some of them. An instrument is one;
// a docking station, which forwards framed commands to the instruments in
// its slots, can be another behind the same endpoint.
#include "Device/EndPoint.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorral::sim {

// One command as the device received it: its text head ("#1,N?;", or
// "#9,2,5120," for an upload) and the raw bytes that followed the head.
struct SimCommand {
    std::string head;
    Bytes payload;

    // The group character ('1' for "#1,N?;"), or '\0' for a malformed head.
    char group() const { return head.size() >= 2 ? head[1] : '\0'; }
    // The comma-separated items between the group and the final ";" (for an
    // upload head, up to its final comma).
    std::string items() const;
};

// One reply, as a whole; the endpoint cuts it into packets.
struct SimReply {
    enum class Kind {
        Text,      // "#1,N12345;"
        Counted,   // "#D,r,0,12,0,64;" followed by as many payload bytes as the head's last field says
        Spectrum,  // "#3;", a mark byte, a 16-bit count, the levels
        Binary,    // a fixed head followed by bytes (the setup image)
    };

    Kind kind = Kind::Text;
    Bytes bytes;
    std::size_t headLength = 0;  // bytes of the head; the whole reply for text

    static SimReply text(std::string text);
    static SimReply counted(std::string_view headWithoutCount, const Bytes& payload);
    static SimReply spectrum(Bytes bytes);
    static SimReply binary(std::string_view head, const Bytes& payload);
};

// The reply of an instrument that cannot answer a command: the item with
// "?" in its place. "#1,S?;" for "#1,S?;"; "#D,d,?;" for "#D,d,0,12;";
// "#7,NS,?;" for "#7,NS;"; "#2,?;" for "#2,M?,R?;"; "#1,?;" for "#1;".
std::string questionReply(std::string_view head);

class SimDevice {
public:
    virtual ~SimDevice() = default;

    // How many raw bytes follow this complete head; 0 for a plain command.
    virtual std::size_t payloadLength(std::string_view head) const = 0;
    // For a buffer that starts with a head ending in a comma rather than a
    // ";" (an upload head such as "#9,2,5120,"): the head's length, or 0
    // while it is incomplete. Nothing for any other buffer.
    virtual std::optional<std::size_t> commaHeadLength(std::string_view buffer) const = 0;
    // Carries out one command; nothing when the command gets no reply.
    virtual std::optional<SimReply> handle(const SimCommand& command) = 0;
};

}  // namespace quorral::sim
