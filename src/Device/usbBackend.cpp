#include "Device/usbBackend.h"

#include <cstdio>

namespace quorral {

namespace {

class SilentEventSource : public UsbEventSource {
public:
    void start(UsbEventSink) override {}
    void stop() override {}
};

}  // namespace

std::vector<std::shared_ptr<UsbDeviceEntry>> UnavailableUsbBackend::devices() { throw UsbError(code_, cause_); }

std::unique_ptr<UsbEventSource> UnavailableUsbBackend::eventSource() { return std::make_unique<SilentEventSource>(); }

std::string usbDeviceNode(int bus, int address) {
    char text[40];
    // Three digits are a minimum width: bus 1, address 12 gives "/dev/bus/usb/001/012".
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03d/%03d", bus, address);
    return text;
}

UsbAttributes usbAttributes(std::uint16_t vendorId, std::uint16_t productId, int bus, int address) {
    char vendor[8];
    char product[8];
    // Leading zeros are kept, so 0x00ab becomes "00ab".
    std::snprintf(vendor, sizeof vendor, "%04x", static_cast<unsigned>(vendorId));
    std::snprintf(product, sizeof product, "%04x", static_cast<unsigned>(productId));
    return {
        {"BUSNUM", std::to_string(bus)},
        {"DEVNAME", usbDeviceNode(bus, address)},
        {"DEVNUM", std::to_string(address)},
        {"ID_MODEL_ID", product},
        {"ID_VENDOR_ID", vendor},
    };
}

}  // namespace quorral
