#pragma once
// The functions of the Windows USB access library (USBLibSec.dll) that the
// gateway calls, as a table: the loader fills it from the DLL on Windows,
// and the device object calls only through it. Every argument and result is
// a native 32-bit integer unless said otherwise; 0 means success.
#include <functional>
#include <memory>

#ifdef _WIN32
#include <filesystem>
#include <string_view>
#endif

namespace quorral {

struct UsbLibSec {
    // Extended error code of a vanished device.
    static constexpr int deviceGone = -1004;

    // (bytes, their number, device number)
    std::function<int(const unsigned char* data, int length, int deviceNumber)> WriteData;
    // (receive buffer, its size, count set by the library, time-out, device number)
    std::function<int(unsigned char* buffer, int size, int* count, int timeout, int deviceNumber)> ReadData;
    // The code of the last failed call on this thread.
    std::function<int()> GetExtendedError;
    // (table of device numbers, its capacity, count set by the library)
    std::function<int(int* table, unsigned capacity, int* count)> GetDevicesList;
    // (device address)
    std::function<int(unsigned address)> ResetUSB;
};

using UsbLibSecPtr = std::shared_ptr<const UsbLibSec>;

#ifdef _WIN32
// Loads the library from `dll` (the asset folder's architecture sub-folder)
// and looks up its functions. Logs "Loading DLL for <architecture>
// architecture from: <path>"; a failure to load is logged as "Failed to load
// USB library: <reason>" and thrown as "Error loading usb dll". The library
// stays loaded while the table lives.
UsbLibSecPtr loadUsbLibSec(const std::filesystem::path& dll, std::string_view architecture);
#endif

}  // namespace quorral
