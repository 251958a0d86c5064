/*
 * Keeps the process-wide store as an unowned atomic pointer; the release store pairs with the
 * acquire load, and access while none is installed throws.
 */
#include "Measurement/recentValues.h"

#include <atomic>
#include <stdexcept>

namespace quorral {

namespace {
std::atomic<RecentValues*> installed{nullptr};
}

RecentValues& recentValues() {
    auto* store = installed.load(std::memory_order_acquire);
    if (!store) throw std::logic_error("the recent-values store is not running");
    return *store;
}

void setRecentValues(RecentValues* store) { installed.store(store, std::memory_order_release); }

}  // namespace quorral
