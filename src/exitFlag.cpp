/*
 * An atomic flag, false at start, that threads raise and poll without a lock.
 */
#include "exitFlag.h"

#include <atomic>

namespace quorral {

namespace {
std::atomic<bool> flag{false};
}

bool exitRequested() { return flag.load(std::memory_order_acquire); }

void setExitRequested() { flag.store(true, std::memory_order_release); }

}  // namespace quorral
