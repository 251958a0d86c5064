/*
 * Joins libusb's description and symbolic name for a code into one UsbError.
 */
#include "Device/libusbError.h"

#include <libusb.h>

#include <string>

namespace quorral {

UsbError libusbError(int code) {
    return UsbError(code, std::string(libusb_strerror(code)) + " (" + libusb_error_name(code) + ")");
}

}  // namespace quorral
