/*
 * Turns a catalogue row into a status message, hands it to the deliver callback and logs it. The
 * time of the last message per afdPath decides whether a downloading message is dropped; other
 * statuses are sent regardless and restart the interval. The mutex guards only that map and is not
 * held while the message is built and delivered.
 */
#include "autoFileDownload/statusSender.h"

#include "common/mapNotation.h"
#include "autoFileDownload/storePath.h"
#include "logger.h"

namespace quorral {

Json DownloadStatusMessage(const File& file) {
    Json response = Json::object();
    response["serial"] = file.device_serial;
    response["path"] = file.onDevicePath;
    response["size"] = file.onDeviceSize;
    response["dateCreated"] = file.date_created;
    response["afdPath"] = file.afdPath;
    response["status"] = file.status;
    if (file.status == FileStatus::Downloading || file.status == FileStatus::Current ||
        file.status == FileStatus::Disconnected) {
        response["downloadedSize"] = bytesHeldSoFar(file.afdPath);
    }
    // A downloaded row without a date sends null, so the member is present for this status either
    // way.
    if (file.status == FileStatus::Downloaded) {
        response["dateDownloaded"] =
            file.dateDownloaded ? Json(formatDateTime(*file.dateDownloaded, "%Y-%m-%d %H:%M:%S")) : Json();
    }
    Json message = Json::object();
    message["Request"] = "downloadFileStatus";
    message["Response"] = std::move(response);
    return message;
}

Sender::Sender(Deliver deliver, Clock clock)
    : deliver_(std::move(deliver)), clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {}

void Sender::send_status(const Json& args) {
    const File file = File::fromJson(args.at("file"));
    const auto now = clock_();
    if (file.status == FileStatus::Downloading) {
        std::lock_guard lock(mutex_);
        const auto it = lastSendTimeMap.find(file.afdPath);
        // After a message at 0 s, one at 3 s is dropped and one at 4 s goes out; a dropped one
        // leaves the stored time as it was.
        if (it != lastSendTimeMap.end() && now - it->second < minDelay) return;
    }
    const Json message = DownloadStatusMessage(file);
    deliver_(message);
    logger().info(LogType{"general"}, mapNotation(message));
    std::lock_guard lock(mutex_);
    if (lastSendTimeMap.size() >= maxRemembered) {
        // Keep the map bounded: forget the files reported longest ago.
        std::multimap<std::chrono::system_clock::time_point, std::string> byTime;
        for (const auto& [path, time] : lastSendTimeMap) byTime.emplace(time, path);
        auto it = byTime.begin();
        for (std::size_t n = 0; n < maxRemembered / 2 && it != byTime.end(); ++n, ++it) lastSendTimeMap.erase(it->second);
    }
    // Stored after delivery, so a message whose delivery threw does not hold back the next one.
    lastSendTimeMap[file.afdPath] = now;
}

}  // namespace quorral
