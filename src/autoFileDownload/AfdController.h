#pragma once
// The watcher of the automatic-download settings: one per process. Every
// 2 s it follows "autoDownload"."enabled" in an enabled event and compares
// "autoDownload"."filters" with its own copy; a change sets every reload
// event that a mirroring thread registered. Download threads wait in
// wait_if_disabled while automatic download is off or their instrument is
// excluded ("filters"."devices").
#include "autoFileDownload/PriorityController.h"
#include "fileDownloader.h"
#include "common/json.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quorral {

// A manual-reset event: the one the priority controllers use.
using ManualEvent = TaskHandle;

using ManualEventPtr = std::shared_ptr<ManualEvent>;

// The "autoDownload" block of the live settings (an empty object when none).
using AfdSettings = std::function<Json()>;
AfdSettings liveAfdSettings();

class AfdConfigController : public AutoDownloadGate {
public:
    static constexpr std::chrono::seconds excludedRecheck{3};

    // The process's watcher, made (and its thread started) on the first call.
    static std::shared_ptr<AfdConfigController> instance();

    // A watcher of its own (tests); its thread ("afd-settings") runs until
    // it is destroyed.
    explicit AfdConfigController(AfdSettings settings, std::chrono::milliseconds poll_interval = std::chrono::seconds(2));
    ~AfdConfigController() override;
    AfdConfigController(const AfdConfigController&) = delete;
    AfdConfigController& operator=(const AfdConfigController&) = delete;

    void wait_if_disabled(const std::string& serial) override;
    bool waitUntilEnabled(const std::string& serial, std::stop_token stop) override;
    bool is_enabled() const;
    // Registers a mirroring thread's reload event.
    void addReloadEvent(ManualEventPtr event);

private:
    void _watch_config(const std::stop_token& stop);
    void checkOnce();
    bool excluded(const std::string& serial) const;

    AfdSettings settings_;
    std::chrono::milliseconds _poll_interval;
    ManualEvent _enabled_event;
    Json fileFilter;
    std::mutex reloadMutex_;
    // Held by their threads: an event whose thread has ended drops out.
    std::vector<std::weak_ptr<ManualEvent>> reloadFileList;
    // "afd-settings"; declared last, so that it stops before the rest goes.
    std::jthread _thread;
};

}  // namespace quorral
