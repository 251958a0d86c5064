/*
 * Reads from and writes to one numbered device through the library's function table. Both
 * operations hand their library call to withOneRetry, which repeats it once and turns lasting
 * failure into an exception.
 */
#include "Device/WindowsUSBLibSecDevice.h"

#include "Device/Disconnected.h"
#include "logger.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace quorral {

WindowsUSBLibSecDevice::WindowsUSBLibSecDevice(UsbLibSecPtr lib, int device_number)
    : lib_(std::move(lib)), device_number_(device_number), address_(device_number) {
    if (!lib_) throw std::invalid_argument("no USB library");
}

// The extended code must be fetched right after the failed call, since it describes the last
// failure. If the first call returns 5 and the second 7, with an extended code other than
// deviceGone, the log shows the extended code and the exception ends in 7.
template <class Call>
void WindowsUSBLibSecDevice::withOneRetry(const Call& call, const char* failureText) const {
    if (call() == 0) return;
    if (lib_->GetExtendedError() == UsbLibSec::deviceGone) throw Disconnected();
    const int second = call();
    if (second == 0) return;
    const int extended = lib_->GetExtendedError();
    if (extended == UsbLibSec::deviceGone) throw Disconnected();
    logger().error(failureText + std::to_string(extended) + " on dev number " + std::to_string(device_number_));
    throw std::runtime_error(failureText + std::to_string(second));
}

std::size_t WindowsUSBLibSecDevice::write(std::string_view data, int /*timeout*/) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const int length = static_cast<int>(data.size());
    withOneRetry([&] { return lib_->WriteData(bytes, length, device_number_); }, "Write failed with error code: ");
    return data.size();
}

Bytes WindowsUSBLibSecDevice::read(int /*size*/, int timeout) {
    // calloc: the 32 MiB buffer comes zeroed without touching every page.
    const std::unique_ptr<unsigned char, decltype(&std::free)> buffer(
        static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(bufferSize_), 1)), &std::free);
    if (!buffer) throw std::bad_alloc();
    int count = 0;
    withOneRetry([&] { return lib_->ReadData(buffer.get(), bufferSize_, &count, timeout, device_number_); },
                 "Read failed with error code: ");
    // A successful call without data gives an empty result; a count above the buffer size is cut
    // to it, so the copy stays within the buffer.
    if (count <= 0) return {};
    const int stored = count < bufferSize_ ? count : bufferSize_;
    return Bytes(reinterpret_cast<const char*>(buffer.get()), static_cast<std::size_t>(stored));
}

}  // namespace quorral
