#include "common/stoppableSleep.h"

#include <condition_variable>
#include <mutex>

namespace quorral {

bool sleepUnlessStopped(const std::stop_token& stop, std::chrono::milliseconds duration) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Only the stop token wakes it: the predicate is its stop.
    woken.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace quorral
