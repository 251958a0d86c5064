#pragma once
// How fast and how faithfully a simulated USB link moves packets.
#include "SimClock.h"
#include "common/json.h"

#include <cstddef>
#include <optional>
#include <string>

namespace quorral::sim {

// When a reply ends with a zero-length packet.
enum class SimZlp {
    Text,    // after a text reply whose length is a multiple of 64 (the default)
    Always,  // after any reply whose length is a multiple of 64
    Never,
};

struct SimLinkProfile {
    std::string name = "none";
    double bytesPerSecond = 0;  // 0: no limit
    SimTime packetLatency{0};   // added to every packet, in and out
    SimTime replyLatency{0};    // from a complete command to its reply's first packet
    SimTime timeoutRetry{0};    // a read that times out waits once more this long, as the libusb endpoint does
    SimZlp zlp = SimZlp::Text;
    std::optional<int> bufferSize;  // reported by get_buffer_size(); none as on libusb

    // No delays at all.
    static SimLinkProfile none();
    // USB full speed: about 1.2 MB/s of 64-byte packets, 1 ms until a reply starts.
    static SimLinkProfile usbFullSpeed();
    // "none", "usb-full-speed", or an object: {"profile": name (optional
    // base), "bytesPerSecond", "packetLatencyUs", "replyLatencyUs",
    // "timeoutRetryMs", "zlp": "text"|"always"|"never", "bufferSize"}.
    // Throws std::invalid_argument.
    static SimLinkProfile fromJson(const Json& description);

    // Time on the wire of one packet of `bytes` bytes.
    SimTime packetTime(std::size_t bytes) const;
};

}  // namespace quorral::sim
