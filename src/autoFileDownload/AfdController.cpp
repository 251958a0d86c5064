/*
 * Follows the automatic-download settings on a polling thread and turns them into events that
 * other threads wait on. A check reads the settings once, sets or clears the enabled event, then
 * compares the filters with the copy it keeps and, if they differ, sets the registered reload
 * events. The exclusion of an instrument is not cached: a waiting download looks it up in the
 * settings on its own thread, after the enabled event has let it pass.
 */
#include "autoFileDownload/AfdController.h"

#include "config.h"
#include "common/stoppableSleep.h"
#include "common/threadName.h"
#include "common/truthy.h"

namespace quorral {

AfdSettings liveAfdSettings() {
    return [] {
        Json block = config().get("autoDownload", Json::object());
        return block.is_object() ? block : Json::object();
    };
}

namespace {

Json member(const Json& block, const char* key) {
    if (!block.is_object()) return nullptr;
    const auto it = block.find(key);
    return it == block.end() ? Json() : *it;
}

// Equal members with equal values, whatever their order; lists in order.
bool sameValue(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        // Keys are unique, so equal sizes and a match in b for each key of a make the objects
        // equal: {"x":1,"y":2} equals {"y":2,"x":1}.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !sameValue(*it, *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameValue(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

Json filtersOf(const Json& block) {
    Json filters = member(block, "filters");
    // Missing, null and {} filters count as the same, so going from one to another sets no reload
    // event.
    return filters.is_null() ? Json::object() : filters;
}

}  // namespace

std::shared_ptr<AfdConfigController> AfdConfigController::instance() {
    static std::mutex mutex;
    static std::shared_ptr<AfdConfigController> _instance;
    std::lock_guard lock(mutex);
    if (!_instance) _instance = std::make_shared<AfdConfigController>(liveAfdSettings());
    return _instance;
}

AfdConfigController::AfdConfigController(AfdSettings settings, std::chrono::milliseconds poll_interval)
    : settings_(std::move(settings)), _poll_interval(poll_interval) {
    // Read before the thread starts, so that the enabled event and the filter copy are in place
    // when the constructor returns and the first check reports only a later change.
    const Json block = settings_();
    if (truthy(member(block, "enabled"))) _enabled_event.set();
    fileFilter = filtersOf(block);
    _thread = std::jthread([this](std::stop_token stop) {
        nameThisThread("afd-settings");
        _watch_config(stop);
    });
}

// The process's watcher goes with the program's static objects, after main
// has returned: its thread is stopped and joined then.
AfdConfigController::~AfdConfigController() {
    _thread.request_stop();
    if (_thread.joinable()) _thread.join();
}

void AfdConfigController::checkOnce() {
    Json block;
    try {
        block = settings_();
        if (truthy(member(block, "enabled"))) {
            _enabled_event.set();
        } else {
            _enabled_event.clear();
        }
    } catch (...) {
        // Settings that cannot be read leave the enabled event and the filter copy as they were
        // until the next check.
        return;
    }
    try {
        Json filters = filtersOf(block);
        if (!sameValue(filters, fileFilter)) {
            // The copy is replaced first, so one change is reported once and not again at the next
            // poll.
            fileFilter = std::move(filters);
            std::lock_guard lock(reloadMutex_);
            for (const auto& held : reloadFileList) {
                if (const auto event = held.lock()) event->set();
            }
        }
    } catch (...) {
    }
}

void AfdConfigController::_watch_config(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        checkOnce();
        sleepUnlessStopped(stop, _poll_interval);
    }
}

bool AfdConfigController::excluded(const std::string& serial) const {
    // Reads the settings and not fileFilter, which the watcher thread replaces without a lock.
    // settings_ must therefore bear calls from several threads at once.
    const Json devices = member(member(settings_(), "filters"), "devices");
    if (!devices.is_array()) return false;
    for (const auto& entry : devices) {
        if (entry.is_string() && entry.get<std::string>() == serial) return true;
    }
    return false;
}

void AfdConfigController::wait_if_disabled(const std::string& serial) { waitUntilEnabled(serial, {}); }

bool AfdConfigController::waitUntilEnabled(const std::string& serial, std::stop_token stop) {
    for (;;) {
        if (!_enabled_event.wait(stop)) return false;
        // The wait above also succeeds when the event is set and a stop has been requested, so the
        // stop is checked again here.
        if (!excluded(serial)) return !stop.stop_requested();
        if (!sleepUnlessStopped(stop, excludedRecheck)) return false;
    }
}

bool AfdConfigController::is_enabled() const { return _enabled_event.isSet(); }

void AfdConfigController::addReloadEvent(ManualEventPtr event) {
    std::lock_guard lock(reloadMutex_);
    std::erase_if(reloadFileList, [](const std::weak_ptr<ManualEvent>& held) { return held.expired(); });
    reloadFileList.push_back(std::move(event));
}

}  // namespace quorral
