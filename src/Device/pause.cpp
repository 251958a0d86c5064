/*
 * Calls the caller's pause only when one is set, because calling an empty std::function throws.
 */
#include "Device/pause.h"

#include <thread>

namespace quorral {

void pauseFor(const Pause& pause, std::chrono::milliseconds duration) {
    if (pause) {
        pause(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

}  // namespace quorral
