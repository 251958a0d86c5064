#pragma once
// The time base of simulated devices. Every delay of a simulated link and
// every value that changes over time reads one of these clocks, so tests can
// run on a virtual clock that never sleeps and benchmarks on the real one.
#include "common/dateTime.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quorral::sim {

// Simulated time: microseconds since the clock was made.
using SimTime = std::chrono::microseconds;

class SimClock {
public:
    virtual ~SimClock() = default;

    virtual SimTime now() const = 0;

    // Waits, with `lock` held on entry and on return, until `wake` is true or
    // the clock reaches `deadline`; `cv` is notified by whoever changes what
    // `wake` tests. Returns wake().
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SimTime deadline,
                           const std::function<bool()>& wake) = 0;

    // The local date and time at simulated time 0.
    virtual DateTime wallStart() const = 0;

    // The local date and time at `at`.
    DateTime wallTime(SimTime at) const;
};

// Real time, optionally running faster than the wall clock: with a scale of
// 10 one simulated second passes in 100 ms of real time.
class RealClock : public SimClock {
public:
    explicit RealClock(double scale = 1.0);
    RealClock(double scale, DateTime wallStart);

    SimTime now() const override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SimTime deadline,
                   const std::function<bool()>& wake) override;
    DateTime wallStart() const override { return wallStart_; }

private:
    std::chrono::steady_clock::time_point epoch_;
    double scale_;
    DateTime wallStart_;
};

// Virtual time for tests: it moves only when a wait runs into its deadline
// (the wait then returns at once, the clock standing at the deadline) or
// when advance() is called. Waits never block.
class ManualClock : public SimClock {
public:
    explicit ManualClock(DateTime wallStart = DateTime{2025, 1, 1, 12, 0, 0});

    SimTime now() const override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SimTime deadline,
                   const std::function<bool()>& wake) override;
    DateTime wallStart() const override { return wallStart_; }

    void advance(SimTime delta);
    void set(SimTime at);

private:
    mutable std::mutex mutex_;
    SimTime now_{0};
    DateTime wallStart_;
};

}  // namespace quorral::sim
