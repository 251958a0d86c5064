/*
 * Derives simulated time in two ways behind one interface. The real clock computes readings and
 * deadlines from one fixed steady-clock epoch and a scale, so they agree with each other and
 * ignore changes of the system time. The manual clock keeps a stored time under its own mutex,
 * which moves forward only.
 */
#include "SimClock.h"

#include <algorithm>
#include <stdexcept>

namespace quorral::sim {

DateTime SimClock::wallTime(SimTime at) const { return shiftDateTime(wallStart(), at); }

RealClock::RealClock(double scale) : RealClock(scale, nowLocal()) {}

RealClock::RealClock(double scale, DateTime wallStart)
    : epoch_(std::chrono::steady_clock::now()), scale_(scale), wallStart_(wallStart) {
    // Written as a negation so that NaN is refused along with zero and negative scales.
    if (!(scale > 0)) throw std::invalid_argument("clock scale must be positive");
    wallStart_.microsecond = 0;
}

SimTime RealClock::now() const {
    const auto real = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - epoch_);
    return SimTime(static_cast<SimTime::rep>(real.count() * scale_));
}

bool RealClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SimTime deadline,
                          const std::function<bool()>& wake) {
    // Dividing undoes the scaling of now(): at scale 10 a deadline of 1,000,000 µs lies 100,000
    // real µs after epoch_.
    const auto realOffset = std::chrono::duration<double, std::micro>(static_cast<double>(deadline.count()) / scale_);
    const auto until = epoch_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(realOffset);
    return cv.wait_until(lock, until, wake);
}

ManualClock::ManualClock(DateTime wallStart) : wallStart_(wallStart) {}

SimTime ManualClock::now() const {
    std::lock_guard guard(mutex_);
    return now_;
}

bool ManualClock::waitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, SimTime deadline,
                            const std::function<bool()>& wake) {
    if (wake()) return true;
    {
        // Held for the update alone: wake() may call now(), which locks mutex_ again.
        std::lock_guard guard(mutex_);
        // A deadline already past changes nothing: 500 stays 500 for a deadline of 300.
        now_ = std::max(now_, deadline);
    }
    return wake();
}

void ManualClock::advance(SimTime delta) {
    if (delta.count() < 0) throw std::invalid_argument("a clock does not run backwards");
    std::lock_guard guard(mutex_);
    now_ += delta;
}

void ManualClock::set(SimTime at) {
    std::lock_guard guard(mutex_);
    if (at < now_) throw std::invalid_argument("a clock does not run backwards");
    now_ = at;
}

}  // namespace quorral::sim
