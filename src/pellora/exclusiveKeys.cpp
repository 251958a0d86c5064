/*
 * Keeps a process-wide set of held keys behind one mutex; takers of a held key wait on a condition
 * variable until it is released or they give up.
 */
#include "pellora/exclusiveKeys.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace quorral {

namespace {

struct Keys {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::string> held;  // only the keys held now
};

Keys& keys() {
    static Keys instance;
    return instance;
}

}  // namespace

bool takeExclusiveKey(const std::string& key, const std::function<bool()>& givenUp) {
    auto& k = keys();
    std::unique_lock lock(k.mutex);
    while (k.held.contains(key)) {
        // Runs with the mutex locked, so givenUp must not take or release a key itself. It is not
        // asked when the key is free.
        if (givenUp && givenUp()) return false;
        k.released.wait_for(lock, std::chrono::milliseconds(100));
    }
    k.held.insert(key);
    return true;
}

void releaseExclusiveKey(const std::string& key) {
    auto& k = keys();
    {
        std::lock_guard guard(k.mutex);
        k.held.erase(key);
    }
    // Waiters for different keys share this condition variable, so all are woken and each checks
    // its own key again.
    k.released.notify_all();
}

}  // namespace quorral
