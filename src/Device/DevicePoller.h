#pragma once
// The machinery under an instrument's one-second poller: the stop event that
// ends it, the clock and wait it runs on, and the thread that carries it.
//
// Every poller thread is joined. Its owner joins it (PollerThread::join, or
// the owner's destructor); a thread whose owner ends on the thread itself
// (an instrument dropped by its own poller after its teardown) is joined by
// the next poller start once it has finished, or by joinAllPollers(), which
// the program's shutdown calls after stopping every instrument.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quorral {

// A flag that is set once and never cleared; waits end as soon as it is set.
class StopEvent {
public:
    void set();
    bool isSet() const;
    // Waits up to `duration`; true when the event is set.
    bool waitFor(std::chrono::nanoseconds duration) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

// The time the poller runs on. `now` is a monotonic clock; `wait` waits for
// the given time and returns early when the stop event is set. Tests hand in
// their own clock and wait instead of sleeping.
struct PollTiming {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::nanoseconds, const StopEvent&)> wait;
};

// The steady clock, and a wait on the stop event.
PollTiming steadyPollTiming();

// The handle of one poller thread. The body runs once; the thread counts as
// finished once the body has returned and has been destroyed (with whatever
// it held).
class PollerThread {
public:
    struct State;

    PollerThread() = default;
    // Joins the thread, except on the thread itself (see above).
    ~PollerThread();
    PollerThread(const PollerThread&) = delete;
    PollerThread& operator=(const PollerThread&) = delete;

    // Starts the thread. Throws std::logic_error when it was started before.
    void start(std::function<void()> body);
    bool started() const;
    // True on the poller thread itself.
    bool onThisThread() const;
    // Waits until the thread has finished and is joined; returns at once on
    // the poller thread itself and when the thread was never started.
    void join();

private:
    mutable std::mutex mutex_;
    std::shared_ptr<State> state_;
    std::thread::id id_;
};

// Waits for every poller thread that is not joined yet and joins it. For the
// program's shutdown, once every instrument has been stopped (torn down or
// stopAndJoin): a poller that is still running keeps this waiting. Not to be
// called on a poller thread (that thread itself is left out).
void joinAllPollers();

}  // namespace quorral
