#pragma once
// The USB backend over libusb-1.0. Hot plug comes from libusb's hot-plug
// callbacks where libusb has them (LIBUSB_CAP_HAS_HOTPLUG), otherwise from
// comparing the device list every 0.5 s.
#include "Device/usbBackend.h"

#include <chrono>
#include <memory>

struct libusb_context;

namespace quorral {

class LibusbBackend : public UsbBackend {
public:
    // The rescan period of the event source without libusb hot plug.
    static constexpr std::chrono::milliseconds rescanPeriod{500};

    // Opens a libusb context. Throws UsbError when libusb cannot start.
    LibusbBackend();

    std::vector<std::shared_ptr<UsbDeviceEntry>> devices() override;
    std::unique_ptr<UsbEventSource> eventSource() override;

    // Whether this libusb reports hot plug by callbacks.
    static bool hasHotplug();

private:
    std::shared_ptr<libusb_context> context_;
};

// An event source that lists the devices of `backend` every `period` and
// reports the differences: the stand-in for systems without hot-plug
// callbacks. The devices listed at construction are known.
std::unique_ptr<UsbEventSource> makeRescanEventSource(UsbBackend& backend, std::chrono::milliseconds period);

}  // namespace quorral
