#pragma once
// One USB device as the Windows USB access library numbers it. Every call
// goes through the library table; the device holds no lock, since the link
// above runs one call at a time per device.
#include "Device/EndPoint.h"
#include "Device/UsbLibSec.h"

#include <cstddef>

namespace quorral {

class WindowsUSBLibSecDevice {
public:
    // The receive buffer offered to the library on every read.
    static constexpr int defaultBufferSize = 33554432;

    // No I/O. Throws std::invalid_argument when lib is missing.
    WindowsUSBLibSecDevice(UsbLibSecPtr lib, int device_number);

    const UsbLibSecPtr& lib() const { return lib_; }
    int device_number() const { return device_number_; }
    int address() const { return address_; }
    int bufferSize() const { return bufferSize_; }

    // Sends all of data in one library call (the library's write takes no
    // time-out, so timeout is not used) and returns the number of bytes.
    // Extended error -1004: Disconnected. Any other failure: one more call;
    // when that fails too, an error line and the error
    // "Write failed with error code: <second result>".
    std::size_t write(std::string_view data, int timeout = 2000);
    // The bytes the library stores in a buffer of bufferSize bytes, however
    // many `size` asks for; possibly none. Failures as for write, with
    // "Read failed with error code: ".
    Bytes read(int size = defaultBufferSize, int timeout = 1000);

private:
    // Runs `call` as the library's failure rule says; returns normally when
    // the first or the second call succeeded.
    template <class Call>
    void withOneRetry(const Call& call, const char* failureText) const;

    UsbLibSecPtr lib_;
    int device_number_;
    int address_;
    int bufferSize_ = defaultBufferSize;
};

}  // namespace quorral
