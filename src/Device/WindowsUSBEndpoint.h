#pragma once
// The endpoint object over the Windows USB library's device. The OUT and the
// IN object of one instrument forward to the same device object and behave
// alike; the OUT object's buffer size makes the link send a command in one piece.
#include "Device/EndPoint.h"
#include "Device/WindowsUSBLibSecDevice.h"

#include <memory>

namespace quorral {

class WindowsUSBEndpoint : public EndPoint {
public:
    // is_out tells the OUT side from the IN side for the reader of the code;
    // it changes nothing. No I/O. Throws std::invalid_argument without a device.
    WindowsUSBEndpoint(std::shared_ptr<WindowsUSBLibSecDevice> device, bool is_out,
                       int size = WindowsUSBLibSecDevice::defaultBufferSize);

    const std::shared_ptr<WindowsUSBLibSecDevice>& device() const { return device_; }

    // The device's write; its byte count is dropped, its failures pass on.
    void write(std::string_view data, int timeout = 2000) override;
    // The device's read; its failures pass on.
    Bytes read(int size = 4096, int timeout = 2000) override;
    std::optional<int> get_buffer_size() const override { return buffer_size_; }

private:
    std::shared_ptr<WindowsUSBLibSecDevice> device_;
    int buffer_size_;
};

}  // namespace quorral
