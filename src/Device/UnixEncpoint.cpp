/*
 * Sends and receives data for one USB device through a replaceable bulk transfer function. The
 * handle constructor wraps libusb in such a function and delegates to the other constructor, so
 * write and read see only the function and its result codes. Those codes become exceptions here,
 * except for time-outs that read can still turn into data.
 */
#include "Device/UnixEncpoint.h"

#include "Device/Disconnected.h"
#include "Device/libusbError.h"

#include <libusb.h>

#include <algorithm>
#include <stdexcept>

namespace quorral {

namespace {

[[noreturn]] void fail(int code) { throw libusbError(code); }

// Bulk transfers on one device handle; claims interface 0 once.
class LibusbTransfer {
public:
    // Shared ownership keeps the handle open for as long as this object or a copy of it exists.
    explicit LibusbTransfer(std::shared_ptr<libusb_device_handle> handle) : handle_(std::move(handle)) {}

    int operator()(unsigned char endpoint, unsigned char* data, int length, int* transferred, unsigned timeout) {
        if (!claimed_) {
            // Claiming an interface this handle already holds is a no-op.
            const int rc = libusb_claim_interface(handle_.get(), 0);
            // claimed_ stays false after a failure, so the next transfer tries the claim again.
            if (rc != LIBUSB_SUCCESS) return rc;
            claimed_ = true;
        }
        return libusb_bulk_transfer(handle_.get(), endpoint, data, length, transferred, timeout);
    }

private:
    std::shared_ptr<libusb_device_handle> handle_;
    bool claimed_ = false;
};

}  // namespace

BulkTransfer libusbBulkTransfer(std::shared_ptr<libusb_device_handle> handle) {
    if (!handle) throw std::invalid_argument("no libusb device handle");
    return LibusbTransfer(std::move(handle));
}

UnixEncpoint::UnixEncpoint(std::shared_ptr<libusb_device_handle> handle, unsigned char ep, unsigned char ep_in,
                           int address)
    : UnixEncpoint(libusbBulkTransfer(std::move(handle)), ep, ep_in, address) {}

UnixEncpoint::UnixEncpoint(BulkTransfer transfer, unsigned char ep, unsigned char ep_in, int address)
    : transfer_(std::move(transfer)), ep_(ep), ep_in_(ep_in), address_(address) {
    if (!transfer_) throw std::invalid_argument("no bulk transfer function");
}

void UnixEncpoint::write(std::string_view data, int /*timeout*/) {
    // The transfer function takes a non-const pointer, so the bytes are copied into a writable
    // buffer.
    Bytes buffer(data);
    int transferred = 0;
    const int rc = transfer_(ep_, reinterpret_cast<unsigned char*>(buffer.data()), static_cast<int>(buffer.size()),
                             &transferred, writeTimeout);
    if (rc == LIBUSB_ERROR_NO_DEVICE) throw Disconnected();
    if (rc != LIBUSB_SUCCESS) fail(rc);
}

// With 10 bytes received at the time-out, those 10 are returned without a second transfer. With
// none, a second transfer follows, so a call with 1000 ms can take about 1000 + 3000 = 4000 ms.
Bytes UnixEncpoint::read(int /*size*/, int timeout) {
    Bytes buffer(packetSize, '\0');
    auto* data = reinterpret_cast<unsigned char*>(buffer.data());
    int transferred = 0;
    int rc = transfer_(ep_in_, data, packetSize, &transferred, static_cast<unsigned>(timeout));
    if (rc == LIBUSB_ERROR_NO_DEVICE) throw Disconnected();
    // A time-out after part of the data has come in still delivers that
    // part: dropping it would lose reply bytes.
    if (rc == LIBUSB_ERROR_TIMEOUT && transferred == 0) {
        rc = transfer_(ep_in_, data, packetSize, &transferred, retryReadTimeout);
        if (rc == LIBUSB_ERROR_TIMEOUT && transferred > 0) rc = LIBUSB_SUCCESS;
    } else if (rc == LIBUSB_ERROR_TIMEOUT) {
        rc = LIBUSB_SUCCESS;
    }
    if (rc != LIBUSB_SUCCESS) fail(rc);
    // The buffer was created at full packet size; this cuts off the unused zero bytes and keeps
    // the length within 0 to 64.
    buffer.resize(static_cast<std::size_t>(std::clamp(transferred, 0, packetSize)));
    return buffer;
}

}  // namespace quorral
