#pragma once
// The download-status sender: turns each download-progress event (a
// catalogue row) into a "downloadFileStatus" message for the WebSocket
// channel "UI". "downloading" messages about one file are thinned out to
// one every 4 s; the time counts from the last message of any status.
#include "autoFileDownload/db.h"
#include "common/json.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quorral {

// {"Request": "downloadFileStatus", "Response": {...}} for a row.
Json DownloadStatusMessage(const File& file);

class Sender {
public:
    using Deliver = std::function<void(const Json& message)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::chrono::seconds minDelay{4};
    // Files remembered for the throttle; the oldest half is forgotten beyond it.
    static constexpr std::size_t maxRemembered = 10000;

    // `deliver` hands the message to the channel without waiting.
    explicit Sender(Deliver deliver, Clock clock = {});

    // The callback of the download-progress event: args "file" is the row.
    void send_status(const Json& args);

private:
    Deliver deliver_;
    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, std::chrono::system_clock::time_point> lastSendTimeMap;
};

}  // namespace quorral
