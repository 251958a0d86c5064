#pragma once
// The on/off switch of one instrument's traffic log, shared by its logging
// link and its command set. On when made.
#include <atomic>
#include <memory>

namespace quorral {

class LogEnabler {
public:
    void enable() { on_.store(true, std::memory_order_relaxed); }
    void disable() { on_.store(false, std::memory_order_relaxed); }
    explicit operator bool() const { return on_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> on_{true};
};

using LogEnablerPtr = std::shared_ptr<LogEnabler>;

}  // namespace quorral
