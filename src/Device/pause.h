#pragma once
// The waits of the command set and of identification (between retries,
// before a setup upload). A caller may hand in its own pause, so that tests
// can record the waits instead of sleeping through them.
#include <chrono>
#include <functional>

namespace quorral {

using Pause = std::function<void(std::chrono::milliseconds)>;

// Waits for `duration` through `pause`, or sleeps the calling thread when
// no pause is given.
void pauseFor(const Pause& pause, std::chrono::milliseconds duration);

}  // namespace quorral
