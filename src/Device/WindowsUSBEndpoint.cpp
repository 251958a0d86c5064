/*
 * Forwards reads and writes to a shared library device unchanged, and reports a fixed buffer size
 * given at construction; several endpoints may share one device.
 */
#include "Device/WindowsUSBEndpoint.h"

#include <stdexcept>

namespace quorral {

WindowsUSBEndpoint::WindowsUSBEndpoint(std::shared_ptr<WindowsUSBLibSecDevice> device, bool /*is_out*/, int size)
    : device_(std::move(device)), buffer_size_(size) {
    if (!device_) throw std::invalid_argument("no USB library device");
}

void WindowsUSBEndpoint::write(std::string_view data, int timeout) { device_->write(data, timeout); }

Bytes WindowsUSBEndpoint::read(int size, int timeout) { return device_->read(size, timeout); }

}  // namespace quorral
