/*
 * Remembers for each address its run of failures, the time of the last one and when its wait ends.
 * A caller asks waitFor before checking a password, then reports the result through failed or
 * succeeded. Each method holds the mutex for its whole run.
 */
#include "dispatch/loginThrottle.h"

#include <algorithm>

namespace quorral {

namespace {

// Addresses kept before those with nothing left to remember are dropped.
constexpr std::size_t pruneAbove = 1024;

}  // namespace

LoginThrottle::LoginThrottle(Now now) : now(std::move(now)) {}

void LoginThrottle::pruneAddresses(Clock::time_point at) {
    std::erase_if(addresses, [&](const auto& entry) {
        return at - entry.second.last >= window && entry.second.waitUntil <= at;
    });
}

LoginThrottle::Clock::duration LoginThrottle::waitFor(const std::string& address) {
    std::lock_guard lock(mutex);
    const auto found = addresses.find(address);
    if (found == addresses.end()) return Clock::duration::zero();
    const auto at = now();
    return found->second.waitUntil > at ? found->second.waitUntil - at : Clock::duration::zero();
}

void LoginThrottle::failed(const std::string& address) {
    std::lock_guard lock(mutex);
    const auto at = now();
    // A known address adds no entry, so only a new one is worth a scan of the whole map.
    if (addresses.size() >= pruneAbove && !addresses.count(address)) pruneAddresses(at);
    auto& failures = addresses[address];
    if (failures.count > 0 && at - failures.last >= window) failures.count = 0;
    failures.last = at;
    const std::size_t count = ++failures.count;
    if (count < freeFailures) return;
    // Failure 5 gives 0 doublings and 1 s, failure 8 gives 8 s, and failure 10 gives 32 s, cut to
    // 30 s. The limit of 5 keeps the shift small however high the count goes.
    const std::size_t doublings = std::min<std::size_t>(count - freeFailures, 5);
    failures.waitUntil = at + std::min<Clock::duration>(firstWait * (1 << doublings), longestWait);
}

void LoginThrottle::succeeded(const std::string& address) {
    std::lock_guard lock(mutex);
    addresses.erase(address);
}

}  // namespace quorral
