/*
 * Presents the plugged-in devices of a scenario through the USB backend interface, in place of
 * real hardware. devices() lists entries, an entry opens a device, and that device makes the
 * endpoint to talk through. Each step carries the plug session seen at listing, so a handle does
 * not carry over to a later plugging in. Separately, the event source turns plug changes of the
 * endpoints and the weather station into USB events for a sink.
 */
#include "SimUsbBackend.h"

#include <libusb.h>

#include <algorithm>
#include <functional>
#include <mutex>

namespace quorral::sim {

namespace {

class SimOpenDevice : public UsbOpenDevice {
public:
    SimOpenDevice(std::shared_ptr<SimEndpoint> endpoint, UsbDeviceIdentity session)
        : endpoint_(std::move(endpoint)), session_(std::move(session)) {}

    bool kernelDriverActive(int) override { return false; }
    void detachKernelDriver(int) override {}
    int firstConfigurationValue() override { return 1; }
    void setConfiguration(int) override { live(); }
    int activeConfiguration() override {
        live();
        return 1;
    }
    // One OUT and one IN endpoint; in USB addresses the top bit marks IN, so 0x81 is endpoint 1
    // towards the host.
    std::vector<unsigned char> endpointAddresses(int, int, int) override { return {0x01, 0x81}; }
    // Like a libusb handle, it serves the plugging in it was opened for only.
    std::shared_ptr<EndPoint> makeEndpoint(unsigned char, unsigned char, int) override {
        return SimEndpoint::sessionView(endpoint_, session_);
    }
    // Sharing the endpoint keeps it alive for as long as the caller holds the result.
    std::shared_ptr<void> keepAlive() override { return endpoint_; }

private:
    // Fails as libusb does when the device has been pulled out. It checks the plug state only, not
    // the session.
    void live() const {
        if (!endpoint_->plugged()) throw UsbError(LIBUSB_ERROR_NO_DEVICE, "No such device (LIBUSB_ERROR_NO_DEVICE)");
    }
    std::shared_ptr<SimEndpoint> endpoint_;
    UsbDeviceIdentity session_;
};

class SimEntry : public UsbDeviceEntry {
public:
    // Copies the device and notes the session at listing time; open() compares against it later.
    explicit SimEntry(const SimUsbDevice& device) : device_(device), session_(device.endpoint->plugSession()) {}

    std::uint16_t vendorId() const override { return device_.usb.vendorId; }
    std::uint16_t productId() const override { return device_.usb.productId; }
    int bus() const override { return device_.usb.bus; }
    int address() const override { return device_.usb.address; }
    UsbDeviceIdentity identity() const override { return session_; }
    std::unique_ptr<UsbOpenDevice> open() override {
        // Plugged in again since it was listed: the listed device is gone.
        if (!device_.endpoint->plugged() || device_.endpoint->plugSession() != session_)
            throw UsbError(LIBUSB_ERROR_NO_DEVICE, "No such device (LIBUSB_ERROR_NO_DEVICE)");
        return std::make_unique<SimOpenDevice>(device_.endpoint, session_);
    }

private:
    SimUsbDevice device_;
    UsbDeviceIdentity session_;
};

// Hands the plug events of the scenario's endpoints to the sink while active.
struct Gate {
    // Held while the sink runs, so events arrive one at a time and none arrives after stop() has
    // returned. The sink must therefore not call start() or stop() itself.
    std::mutex mutex;
    UsbEventSink sink;
    // The latest notBefore handed out; it keeps the events of all devices in order.
    std::chrono::steady_clock::time_point last{};
};

class SimEventSource : public UsbEventSource {
public:
    SimEventSource(std::shared_ptr<SimScenario> scenario, std::chrono::milliseconds removalDelay)
        : scenario_(std::move(scenario)), removalDelay_(removalDelay), gate_(std::make_shared<Gate>()) {}
    ~SimEventSource() override { stop(); }

    void start(UsbEventSink sink) override {
        {
            std::lock_guard guard(gate_->mutex);
            // Set before the listeners are registered, since a listener that finds no sink drops
            // its event.
            gate_->sink = std::move(sink);
        }
        for (const auto& device : scenario_->devices())
            device.endpoint->setPlugListener(listener(device.deviceId(), device.usb));
        if (const auto& meteo = scenario_->meteo()) {
            const SimUsbIdentity& usb = scenario_->meteoUsb();
            // The station's adapter is a new device object at each plug-in,
            // as a re-plugged USB device is.
            meteo->setPlugListener([notify = listener(SimUsbDevice{.usb = usb}.deviceId(), usb),
                                    session = std::make_shared<UsbDeviceIdentity>()](bool plugged) {
                // A removal reuses the object of the plug-in before it, so both events carry the
                // same identity. If a removal comes first, it gets a new object.
                if (plugged || !*session) *session = std::make_shared<int>(0);
                notify(plugged, *session);
            });
        }
    }

    void stop() override {
        for (const auto& device : scenario_->devices()) device.endpoint->setPlugListener(nullptr);
        if (const auto& meteo = scenario_->meteo()) meteo->setPlugListener(nullptr);
        std::lock_guard guard(gate_->mutex);
        // A listener already under way may still get here after it was unregistered; with the sink
        // cleared it does nothing.
        gate_->sink = nullptr;
    }

private:
    // Hands the device's plug changes to the sink as USB events.
    SimEndpoint::PlugListener listener(std::string id, const SimUsbIdentity& usb) const {
        const UsbAttributes info = usbAttributes(usb.vendorId, usb.productId, usb.bus, usb.address);
        // Captures the shared gate rather than this object, so a listener still running stays
        // valid after the event source is destroyed.
        return [gate = gate_, id = std::move(id), info, delay = removalDelay_](bool plugged,
                                                                               const UsbDeviceIdentity& session) {
            std::lock_guard guard(gate->mutex);
            if (!gate->sink) return;
            UsbEvent event{plugged, id, info, {}, session};
            const auto now = std::chrono::steady_clock::now();
            // A removal is held back by the delay, and no event may overtake an earlier one. With
            // a delay of 500 ms, a removal at 0 is due at 500, and a re-plug at 100 is also due at
            // 500 instead of before it.
            event.notBefore = std::max(plugged ? now : now + delay, gate->last);
            gate->last = event.notBefore;
            gate->sink(std::move(event));
        };
    }

    std::shared_ptr<SimScenario> scenario_;
    std::chrono::milliseconds removalDelay_;
    std::shared_ptr<Gate> gate_;
};

}  // namespace

SimUsbBackend::SimUsbBackend(std::shared_ptr<SimScenario> scenario, std::chrono::milliseconds removalDelay)
    : scenario_(std::move(scenario)), removalDelay_(removalDelay) {
    if (!scenario_) throw std::invalid_argument("the simulated USB needs a scenario");
}

std::vector<std::shared_ptr<UsbDeviceEntry>> SimUsbBackend::devices() {
    std::vector<std::shared_ptr<UsbDeviceEntry>> out;
    for (const auto& device : scenario_->devices()) {
        // Unplugged devices are left out, and each call makes new entries with the current
        // session. The weather station is not listed here; it shows up only in the events.
        if (device.endpoint->plugged()) out.push_back(std::make_shared<SimEntry>(device));
    }
    return out;
}

std::unique_ptr<UsbEventSource> SimUsbBackend::eventSource() {
    return std::make_unique<SimEventSource>(scenario_, removalDelay_);
}

}  // namespace quorral::sim
