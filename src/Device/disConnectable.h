#pragma once
// The base of every member of the registry of connected members (the
// instruments and the weather station) and of the docking station: a
// connected flag and one teardown operation, which the registry, the
// hot-plug removal and the program's exit call without knowing the kind of
// member.
#include <atomic>
#include <string_view>

namespace quorral {

class disConnectable {
public:
    disConnectable() = default;
    virtual ~disConnectable();
    disConnectable(const disConnectable&) = delete;
    disConnectable& operator=(const disConnectable&) = delete;

    // Tears the member down. Members whose teardown must run once clear the
    // flag with markDisconnected() first and return when it was clear.
    virtual void disconnected() = 0;

    // True from construction until the member's first teardown.
    bool isConnected() const { return isConnected_.load(std::memory_order_acquire); }

    // The members' equality, as the registry and its callers compare them.
    // By default a member equals only itself and no serial; instruments
    // equal each other by serial and equal their serial given as text or
    // as a whole number.
    virtual bool sameMember(const disConnectable& other) const { return this == &other; }
    virtual bool equalsSerial(std::string_view) const { return false; }
    virtual bool equalsSerial(long long) const { return false; }

protected:
    // Clears the flag in one atomic step: true for the one caller that
    // cleared it, false for every later or concurrent caller.
    bool markDisconnected() { return isConnected_.exchange(false, std::memory_order_acq_rel); }

private:
    std::atomic<bool> isConnected_{true};
};

}  // namespace quorral
