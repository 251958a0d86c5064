#pragma once
// The status record of one instrument and the rules its values follow.
// The record itself is made by Device::get_device_status (DeviceStatus.cpp).
#include "common/json.h"

#include <string_view>

namespace quorral {

// The twelve keys of Device::get_device_status, in their order.
using DeviceStatus = Json;

// The integration period in seconds: "0" gives 0; otherwise the number
// before the last character times 1 ("s"), 60 ("m") or 3600 ("h"). Throws
// std::invalid_argument for any other form.
long long integrationPeriodSeconds(std::string_view period);

// A memory size in 512-byte units as megabytes with one decimal, rounded
// half to even (512 units give 0.2).
double memoryMegabytes(long long units);

// Free memory as a whole percentage of the memory size, rounded half to
// even (12.5 % gives 12). Throws std::invalid_argument for a size of 0.
long long freeMemoryPercent(long long freeUnits, long long sizeUnits);

// The instrument type a setup file was made for: the 16-bit little-endian
// number at offsets 64 and 65. Throws std::out_of_range for a file shorter
// than 66 bytes.
long long setupTypeNumber(std::string_view setupBytes);

}  // namespace quorral
