#pragma once
// A simulated sound or vibration meter: its state and the interpreter of its
// command language. It answers every command the gateway sends, per model,
// and records while it measures. Thread-safe: its endpoint and any test or
// control thread may use it at the same time.
#include "SimClock.h"
#include "SimDevice.h"
#include "SimState.h"

#include <functional>
#include <memory>
#include <mutex>

namespace quorral::sim {

class SimInstrument : public SimDevice {
public:
    SimInstrument(SimInstrumentConfig config, std::shared_ptr<SimClock> clock);

    std::size_t payloadLength(std::string_view head) const override;
    std::optional<std::size_t> commaHeadLength(std::string_view buffer) const override;
    std::optional<SimReply> handle(const SimCommand& command) override;

    const std::string& serial() const { return serial_; }
    const std::string& type() const { return type_; }
    std::shared_ptr<SimClock> clock() const { return clock_; }

    // Runs `action` on the state under the instrument's lock, after the
    // files being recorded have been brought up to now. The action must not
    // use the instrument's endpoint, which calls the instrument under its own lock.
    template <typename Action>
    auto withState(Action&& action) {
        std::lock_guard guard(mutex_);
        state_.advance(clock_->now());
        return std::forward<Action>(action)(state_);
    }

    // Shorthands for tests and the run-time control.
    bool measuring();
    void setMeasuring(bool on);
    void setSettings(const SimSettings& settings);
    SimSettings settings();

private:
    SimNow nowLocked() const;

    const std::string serial_;
    const std::string type_;
    std::shared_ptr<SimClock> clock_;
    std::mutex mutex_;
    SimState state_;
};

}  // namespace quorral::sim
