#pragma once
// The error of a failed libusb call, as every libusb user of the link layer
// reports it: the code, and "<description> (<code's name>)" as its text.
#include "Device/EndPoint.h"

namespace quorral {

UsbError libusbError(int code);

}  // namespace quorral
