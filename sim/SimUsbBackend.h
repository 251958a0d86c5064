#pragma once
// The simulator behind the devices manager's USB backend: the devices of a
// scenario as attached USB devices (those unplugged are not listed), opened
// onto their simulated endpoints, and hot-plug events from the endpoints'
// plug listeners. A removal is reported `removalDelay` after the device went
// (the instrument's poller usually meets the vanished link first, as with a
// cable pulled from a real instrument); an arrival at once. Events keep the
// order in which the devices went and came.
#include "Device/usbBackend.h"
#include "SimScenario.h"

#include <chrono>
#include <memory>

namespace quorral::sim {

class SimUsbBackend : public UsbBackend {
public:
    static constexpr std::chrono::milliseconds defaultRemovalDelay{3000};

    explicit SimUsbBackend(std::shared_ptr<SimScenario> scenario,
                           std::chrono::milliseconds removalDelay = defaultRemovalDelay);

    std::vector<std::shared_ptr<UsbDeviceEntry>> devices() override;
    std::unique_ptr<UsbEventSource> eventSource() override;

    const std::shared_ptr<SimScenario>& scenario() const { return scenario_; }

private:
    std::shared_ptr<SimScenario> scenario_;
    std::chrono::milliseconds removalDelay_;
};

}  // namespace quorral::sim
