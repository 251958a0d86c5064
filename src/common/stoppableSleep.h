#pragma once
// A sleep that a stop token cuts short.
#include <chrono>
#include <stop_token>

namespace quorral {

// Sleeps `duration` unless `stop` fires first; true when the whole time
// passed without a stop.
bool sleepUnlessStopped(const std::stop_token& stop, std::chrono::milliseconds duration);

}  // namespace quorral
