#pragma once
// The format of the cloud service's requests and of the gateway's replies
// on an instrument's cloud link.
//
// A request is the text of one receive: an optional prefix (the text before
// the first "#", one trailing ";" removed) and the commands, cut before
// every "#". A command beginning "#9,6," announces a payload of n bytes that
// follows the request on the stream; n is its last field.
//
// Only the reply to the first command is framed, and only when the prefix
// is not empty: ">" + prefix bytes 1 and 2 + reply for a reply that ends in
// ";" (text form), "<" + prefix bytes 1 and 2 + the reply's length as 32-bit
// little-endian + reply otherwise (binary form).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

struct PelloraFrame {
    std::string prefix;
    std::vector<std::string> commands;

    // Splits a request; never fails.
    static PelloraFrame parse(std::string_view request);
};

// The largest payload a "#9,6," command may announce (1 MiB).
inline constexpr std::size_t maxPelloraPayload = std::size_t{1} << 20;

// Whether the command announces a payload.
bool announcesPayload(std::string_view command);

// The payload length announced by a "#9,6," command: its last
// comma-separated field without the command's final character. Throws
// std::invalid_argument when that is no whole number or is negative, and
// std::length_error when it exceeds maxPelloraPayload.
std::size_t announcedPayloadLength(std::string_view command);

// The reply as it goes to the service when it answers the first command:
// `resp` itself for an empty prefix, else framed as above. Throws
// std::invalid_argument for an empty reply with a prefix (it has no last
// byte to choose the form by).
std::string checkStarting(std::string_view pre, std::string_view resp);

}  // namespace quorral
