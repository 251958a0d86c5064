/*
 * Keeps one exit request in two process-wide forms, a stop source and an atomic, which
 * setExitRequested() sets together.
 */
#include "common/exitFlag.h"

namespace quorral {

namespace {
std::stop_source& exitSource() {
    static std::stop_source source;
    return source;
}
std::atomic<bool>& exitAtomic() {
    static std::atomic<bool> flag{false};
    return flag;
}
}  // namespace

bool exitRequested() { return exitSource().stop_requested(); }

void setExitRequested() {
    // Stored first, because request_stop() runs registered callbacks before returning and they may
    // read the atomic.
    exitAtomic().store(true);
    exitSource().request_stop();
}

std::stop_token exitStopToken() { return exitSource().get_token(); }

const std::atomic<bool>& exitFlagAtomic() { return exitAtomic(); }

}  // namespace quorral
