#pragma once
// The connections a server has open: for its bound on them, and for its
// stop, which ends each one still open. A session adds itself when its
// client is taken and removes itself when it is destroyed; `Session` has
// abort(), which ends its connection from any thread.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quorral {

template <class Session>
class OpenConnections {
public:
    // Registers the session; false once the server stops (it is not kept).
    bool add(const std::shared_ptr<Session>& session) {
        std::lock_guard lock(mutex);
        if (stopping) return false;
        live.emplace(session.get(), session);
        return true;
    }
    void remove(Session* session) {
        std::lock_guard lock(mutex);
        live.erase(session);
    }
    bool fewerThan(std::size_t bound) const {
        std::lock_guard lock(mutex);
        return live.size() < bound;
    }
    bool stopped() const {
        std::lock_guard lock(mutex);
        return stopping;
    }
    // Marks the stop and aborts every session still open; false when the
    // stop was marked already.
    bool stopAll() {
        std::vector<std::shared_ptr<Session>> open;
        {
            std::lock_guard lock(mutex);
            if (stopping) return false;
            stopping = true;
            for (auto& [pointer, session] : live) {
                if (auto held = session.lock()) open.push_back(std::move(held));
            }
        }
        for (auto& session : open) session->abort();
        // A session held only here ends now, outside the lock.
        open.clear();
        return true;
    }

private:
    mutable std::mutex mutex;
    bool stopping = false;
    std::map<Session*, std::weak_ptr<Session>> live;
};

}  // namespace quorral
