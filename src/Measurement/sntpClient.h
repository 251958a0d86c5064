#pragma once
// A minimal SNTP client (NTP version 3, client mode): one request, one reply,
// on a socket of its own per request.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorral {

class SntpClient {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    static constexpr std::size_t packetSize = 48;
    static constexpr std::uint16_t ntpPort = 123;

    // Asks host (a name or an address) on port for its time and waits at most
    // timeout for the reply, or until cancelFd (when not -1) becomes readable.
    // Resolving the name is not bounded by timeout. Gives the server's
    // transmit time from a valid reply (see readReply); none on any failure.
    // Never throws.
    std::optional<TimePoint> getTime(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                                     int cancelFd = -1) const;

    // The request: version 3, client mode, everything else zero but the
    // transmit timestamp, which carries nonce for the server to echo.
    static std::array<std::uint8_t, packetSize> makeRequest(std::uint64_t nonce);

    // The transmit time of a reply to the request that carried nonce. Only a
    // server's answer counts: at least 48 bytes, mode 4 (server), leap
    // indicator not 3 (clock not synchronised), stratum 1 to 15 (0 is a
    // refusal), originate timestamp equal to nonce, transmit timestamp not
    // zero. NTP seconds with the high bit clear are read as the era that
    // begins in 2036.
    static std::optional<TimePoint> readReply(std::span<const std::uint8_t> reply, std::uint64_t nonce);
};

}  // namespace quorral
