/*
 * Runs poller threads and sees to it that each is joined exactly once, never by itself. Starting a
 * thread files it in a process-wide table under its id, together with a shared state that tells
 * when its body is done; whoever takes the record out of the table does the join. The stop event
 * gives the body a wait that can be cut short. Joins happen with neither the handle's nor the
 * table's mutex held.
 */
#include "Device/DevicePoller.h"

#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorral {

// Shared by the handle, the table record and the thread, so it stays valid when a handle is
// destroyed on its own thread.
struct PollerThread::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;

    void finish() {
        {
            std::lock_guard guard(mutex);
            finished = true;
        }
        changed.notify_all();
    }
    bool isFinished() {
        std::lock_guard guard(mutex);
        return finished;
    }
    void waitFinished() {
        std::unique_lock guard(mutex);
        changed.wait(guard, [this] { return finished; });
    }
};

namespace {

struct PollerRecord {
    std::thread thread;
    std::shared_ptr<PollerThread::State> state;
};

// Every poller thread not joined yet. Never destroyed, so that no thread
// object is left to end the process on its way out.
struct Pollers {
    std::mutex mutex;
    std::map<std::thread::id, PollerRecord> threads;
};

Pollers& pollers() {
    static auto* all = new Pollers;
    return *all;
}

// Takes out the records that `pick` chooses (never the calling thread's own).
template <class Pick>
std::vector<PollerRecord> takePollers(Pick pick) {
    // Moving a record out under the lock leaves exactly one caller to join it, and the join itself
    // can then run without blocking other users of the table.
    std::vector<PollerRecord> taken;
    auto& all = pollers();
    std::lock_guard guard(all.mutex);
    for (auto it = all.threads.begin(); it != all.threads.end();) {
        if (it->first != std::this_thread::get_id() && pick(it->first, it->second)) {
            taken.push_back(std::move(it->second));
            it = all.threads.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void joinTaken(std::vector<PollerRecord> taken) {
    for (auto& record : taken) record.thread.join();
}

}  // namespace

void StopEvent::set() {
    {
        std::lock_guard guard(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

bool StopEvent::isSet() const {
    std::lock_guard guard(mutex_);
    return set_;
}

bool StopEvent::waitFor(std::chrono::nanoseconds duration) const {
    std::unique_lock guard(mutex_);
    // The predicate covers spurious wake-ups and an event set before the wait began, which returns
    // true at once.
    return changed_.wait_for(guard, duration, [this] { return set_; });
}

PollTiming steadyPollTiming() {
    return {
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::nanoseconds duration, const StopEvent& stop) { stop.waitFor(duration); },
    };
}

PollerThread::~PollerThread() { join(); }

void PollerThread::start(std::function<void()> body) {
    // Threads that ended with their owner are past everything they run.
    joinTaken(takePollers([](std::thread::id, PollerRecord& record) { return record.state->isFinished(); }));

    // Held until the id and the table record are in place, so a body that calls onThisThread() or
    // join() straight away waits here and then finds its own id.
    std::lock_guard guard(mutex_);
    if (state_) throw std::logic_error("the poller was started before");
    auto state = std::make_shared<State>();
    std::thread thread([state, body = std::move(body)]() mutable {
        // An exception leaving the body would end the process through std::terminate, so the body
        // has to handle its own failures.
        body();
        body = nullptr;  // what the body held goes here, on this thread
        state->finish();
    });
    // Read before the thread is moved into the table, since a moved-from std::thread has no id.
    id_ = thread.get_id();
    state_ = state;
    auto& all = pollers();
    std::lock_guard allGuard(all.mutex);
    all.threads.emplace(id_, PollerRecord{std::move(thread), std::move(state)});
}

bool PollerThread::started() const {
    std::lock_guard guard(mutex_);
    return state_ != nullptr;
}

bool PollerThread::onThisThread() const {
    std::lock_guard guard(mutex_);
    return state_ && id_ == std::this_thread::get_id();
}

void PollerThread::join() {
    std::shared_ptr<State> state;
    std::thread::id id;
    {
        std::lock_guard guard(mutex_);
        // Copied so that the mutex is free during the join: the poller may need it for
        // onThisThread(), and holding it here could deadlock both.
        state = state_;
        id = id_;
    }
    if (!state || id == std::this_thread::get_id()) return;
    joinTaken(takePollers([&](std::thread::id entry, PollerRecord&) { return entry == id; }));
    // Another thread may be joining it (joinAllPollers).
    state->waitFinished();
}

void joinAllPollers() {
    joinTaken(takePollers([](std::thread::id, PollerRecord&) { return true; }));
}

}  // namespace quorral
