#pragma once
// The clock source: the later of the NTP servers' time and the computer's
// clock, never earlier than the computer's clock.
#include "Measurement/sntpClient.h"
#include "common/dateTime.h"
#include "common/json.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorral {

// Stands for "no server gave a time"; earlier than every real time.
inline constexpr DateTime earliestDateTime{1, 1, 1, 0, 0, 0, 0};

class CurrentTime {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    static constexpr std::chrono::milliseconds defaultTimeout{1300};

    // The servers of the installation file (its list "ntpServers"), on the
    // NTP port, each waited for at most 1.3 s.
    CurrentTime();
    explicit CurrentTime(std::vector<std::string> servers, std::chrono::milliseconds timeout = defaultTimeout,
                         std::uint16_t port = SntpClient::ntpPort);
    ~CurrentTime();
    CurrentTime(const CurrentTime&) = delete;
    CurrentTime& operator=(const CurrentTime&) = delete;

    // The latest time any server gave, as local date and time;
    // earliestDateTime when none gave one. All servers are asked at once,
    // each on a thread of this call. Never throws.
    DateTime get_ntp_time();
    // The later of get_ntp_time and the computer's clock read after it, as
    // local date and time. Never throws.
    DateTime getCurrentTime();

    // The same two as points in time, which stay unambiguous where the local
    // time repeats at the end of daylight-saving time; no server time is
    // TimePoint::min().
    TimePoint ntpTimePoint();
    TimePoint currentTimePoint();

    // Ends the queries under way at once and waits until their threads have
    // ended; later calls ask no server and give the computer's clock.
    void stop();

    // The host names of "ntpServers" in the installation file; none when the
    // list is missing (texts only, other entries are skipped).
    static std::vector<std::string> configuredServers();
    static std::vector<std::string> serversOf(const Json& installation);

    const std::vector<std::string>& servers() const { return servers_; }

private:
    struct Shared;

    std::vector<std::string> servers_;
    std::chrono::milliseconds timeout_;
    std::uint16_t port_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace quorral
