#pragma once
// The endpoint object over libusb-1.0 bulk transfers, on every system but
// Windows. Both objects of one instrument hold the same OUT and IN endpoint
// addresses; the link writes through one and reads through the other.
#include "Device/EndPoint.h"

#include <functional>
#include <memory>

struct libusb_device_handle;

namespace quorral {

// One bulk transfer on the endpoint with the given address, as
// libusb_bulk_transfer does it: sends or fills `length` bytes of `data`,
// sets `transferred` and returns 0 or a libusb error code.
using BulkTransfer =
    std::function<int(unsigned char endpoint, unsigned char* data, int length, int* transferred, unsigned timeout)>;

// Bulk transfers on an open libusb device. Interface 0 is claimed at the
// first transfer (a claim failure is that transfer's failure); the handle
// stays open as long as any transfer function made from it.
BulkTransfer libusbBulkTransfer(std::shared_ptr<libusb_device_handle> handle);

class UnixEncpoint : public EndPoint {
public:
    static constexpr int packetSize = 64;
    static constexpr int writeTimeout = 1000;
    static constexpr int retryReadTimeout = 3000;

    // ep and ep_in are the bulk OUT and IN endpoint addresses. address is
    // the device's bus address, kept for the creator. No I/O.
    UnixEncpoint(std::shared_ptr<libusb_device_handle> handle, unsigned char ep, unsigned char ep_in, int address = 0);
    UnixEncpoint(BulkTransfer transfer, unsigned char ep, unsigned char ep_in, int address = 0);

    unsigned char ep() const { return ep_; }
    unsigned char ep_in() const { return ep_in_; }
    int address() const { return address_; }

    // One bulk transfer of all of data on ep, always with 1000 ms (timeout is
    // not used), never repeated. LIBUSB_ERROR_NO_DEVICE: Disconnected; any
    // other failure: UsbError with its code.
    void write(std::string_view data, int timeout = 1000) override;
    // One bulk transfer of up to 64 bytes from ep_in (size is not used).
    // LIBUSB_ERROR_NO_DEVICE: Disconnected. LIBUSB_ERROR_TIMEOUT: one more
    // transfer with 3000 ms, whose result is returned and whose failure,
    // whatever it is, becomes a UsbError. Any other failure: UsbError.
    Bytes read(int size, int timeout = 1000) override;

private:
    BulkTransfer transfer_;
    unsigned char ep_;
    unsigned char ep_in_;
    int address_;
};

}  // namespace quorral
