#pragma once
// The machinery under an instrument's one-second poller: the stop event that
// ends it, the clock and wait it runs on, and the thread that carries it.
//
// Every poller thread is joined: by its owner (PollerThread's destructor or
// join()), or, when the owner ends on the poller thread itself (an
// instrument dropped by its own poller after a teardown), by
// joinRetiredPollers(), which the next poller start and the program's
// shutdown call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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

// One poller thread. The body runs once; the thread is joined by the
// destructor (or retired for joinRetiredPollers() when the destructor runs
// on the thread itself).
class PollerThread {
public:
    PollerThread() = default;
    ~PollerThread();
    PollerThread(const PollerThread&) = delete;
    PollerThread& operator=(const PollerThread&) = delete;

    // Starts the thread. Throws std::logic_error when it was started before.
    void start(std::function<void()> body);
    bool started() const;
    // True on the poller thread itself.
    bool onThisThread() const;
    // Waits for the body to end; does nothing on the poller thread itself
    // and when the thread was never started or already joined.
    void join();

private:
    // Held while the thread object is made, joined or handed on.
    std::mutex threadMutex_;
    std::thread thread_;
    // Set once by start(); read without the thread mutex, so that the
    // poller can ask while another thread waits in join().
    std::atomic<std::thread::id> id_{};
    std::atomic<bool> started_{false};
};

// Joins the poller threads whose owner ended on the thread itself; they are
// past their body, so this returns at once. Not to be called on a poller
// thread (that thread's own entry is left for a later call).
void joinRetiredPollers();

}  // namespace quorral
