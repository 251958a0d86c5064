#pragma once
// How the devices manager reaches USB: the attached devices with their ids
// and places on the bus, a way to open one and get its OUT and IN endpoint
// objects, and a source of arrival and removal events. The service runs on
// libusb (libusbBackend.h); the simulator puts its own devices behind the
// same interface, so that everything above it runs unchanged.
#include "Device/ConnectionInterface.h"
#include "Device/EndPoint.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorral {

// The attributes of a hot-plug event: "ID_VENDOR_ID" and "ID_MODEL_ID" (four
// lower-case hexadecimal digits on Linux), "BUSNUM", "DEVNUM", ...
using UsbAttributes = std::map<std::string, std::string>;

struct UsbEvent {
    bool arrived = true;    // false: the device went away
    std::string device_id;  // "/dev/bus/usb/BBB/DDD"
    UsbAttributes device_info;
    // Not handed to the handlers before then (a source that reports late,
    // as the simulator's removals). Events keep the order they were reported in.
    std::chrono::steady_clock::time_point notBefore{};
    // The very device that came or went (UsbDeviceEntry::identity()); null
    // when the source does not know it.
    UsbDeviceIdentity device;
};

// Takes one event; may be called from any thread and returns at once.
using UsbEventSink = std::function<void(UsbEvent)>;

// Reports the arrivals and removals that happen after start(). Devices
// attached before are never reported.
class UsbEventSource {
public:
    virtual ~UsbEventSource() = default;
    virtual void start(UsbEventSink sink) = 0;
    // After stop() returns the sink is not called any more and every thread
    // of the source has ended. Safe to call twice.
    virtual void stop() = 0;
};

// One USB device, opened. Failures of libusb are thrown as UsbError with
// the libusb error code.
class UsbOpenDevice {
public:
    virtual ~UsbOpenDevice() = default;
    virtual bool kernelDriverActive(int interfaceNumber) = 0;
    virtual void detachKernelDriver(int interfaceNumber) = 0;
    // bConfigurationValue of the device's first configuration descriptor.
    virtual int firstConfigurationValue() = 0;
    virtual void setConfiguration(int value) = 0;
    virtual int activeConfiguration() = 0;
    // The endpoint addresses of one alternate setting of one interface of
    // the configuration with that value, in descriptor order.
    virtual std::vector<unsigned char> endpointAddresses(int configurationValue, int interfaceNumber,
                                                         int alternateSetting) = 0;
    // An endpoint object carrying both endpoint addresses (on libusb a
    // UnixEncpoint). Each call makes a new object over the same device.
    virtual std::shared_ptr<EndPoint> makeEndpoint(unsigned char ep, unsigned char ep_in, int address) = 0;
    // What must stay alive as long as a link uses the device (the open handle).
    virtual std::shared_ptr<void> keepAlive() = 0;
};

// One attached device as the system lists it.
class UsbDeviceEntry {
public:
    virtual ~UsbDeviceEntry() = default;
    virtual std::uint16_t vendorId() const = 0;
    virtual std::uint16_t productId() const = 0;
    virtual int bus() const = 0;
    virtual int address() const = 0;
    // The device object of the system for this plugging in: the same object
    // in every listing and in the events of this device until it is
    // removed; another one once it is plugged in again. Null when unknown.
    virtual UsbDeviceIdentity identity() const { return nullptr; }
    virtual std::unique_ptr<UsbOpenDevice> open() = 0;
};

class UsbBackend {
public:
    virtual ~UsbBackend() = default;
    // Every attached device, in the order the system lists them. Throws
    // UsbError when USB cannot be reached at all.
    virtual std::vector<std::shared_ptr<UsbDeviceEntry>> devices() = 0;
    // A new source of hot-plug events; the devices attached at this moment
    // are taken as known.
    virtual std::unique_ptr<UsbEventSource> eventSource() = 0;
};

// USB that could not be started (libusb failed to start): listing fails
// with UsbError carrying the cause, and no event ever comes. The service
// runs on without instruments.
class UnavailableUsbBackend : public UsbBackend {
public:
    UnavailableUsbBackend(int code, std::string cause) : code_(code), cause_(std::move(cause)) {}
    std::vector<std::shared_ptr<UsbDeviceEntry>> devices() override;
    std::unique_ptr<UsbEventSource> eventSource() override;

private:
    int code_;
    std::string cause_;
};

// "/dev/bus/usb/BBB/DDD", as udev names a USB device node.
std::string usbDeviceNode(int bus, int address);

// The attributes of a hot-plug event for a device with these ids.
UsbAttributes usbAttributes(std::uint16_t vendorId, std::uint16_t productId, int bus, int address);

}  // namespace quorral
