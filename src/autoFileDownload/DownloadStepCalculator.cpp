/*
 * Chooses the block size of a download from the time since the instrument's last interactive
 * request. updateReadTime stores that time per serial and getStepSize compares it with the clock;
 * both may run on different threads, so the map is touched only under the mutex.
 */
#include "autoFileDownload/DownloadStepCalculator.h"

#include <chrono>
#include <optional>

namespace quorral {

long long DownloadStep::getStepSize(const std::string&) { return stepSize; }

DownloadStepCalculator::DownloadStepCalculator(WallClock wallClock) : DownloadStep(), wallClock_(std::move(wallClock)) {
    if (!wallClock_) {
        wallClock_ = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    }
}

void DownloadStepCalculator::updateReadTime(const std::string& serial) {
    const double now = wallClock_();
    std::lock_guard lock(mutex_);
    lastReadTime_[serial] = now;
}

long long DownloadStepCalculator::getStepSize(const std::string& serial) {
    std::optional<double> last;
    {
        std::lock_guard lock(mutex_);
        const auto it = lastReadTime_.find(serial);
        if (it != lastReadTime_.end()) last = it->second;
    }
    if (!last) return idleStepSize;
    const double elapsed = wallClock_() - *last;
    // The limit itself still counts as interactive: 300.0 s gives 32768, 300.5 s gives 131072.
    return elapsed > interactiveSeconds ? idleStepSize : interactiveStepSize;
}

}  // namespace quorral
