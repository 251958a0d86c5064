/*
 * On Windows, loads the USB library and fills a table with its functions. loadUsbLibSec opens the
 * DLL, ties its lifetime to the table, and fetches the entries one by one through lookUp. The
 * first missing entry ends the load with an exception, so a caller gets a complete table or none.
 */
#include "Device/UsbLibSec.h"

#ifdef _WIN32
#include "logger.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace quorral {

namespace {

using WriteDataFn = int (*)(const unsigned char*, int, int);
using ReadDataFn = int (*)(unsigned char*, int, int*, int, int);
using GetExtendedErrorFn = int (*)();
using GetDevicesListFn = int (*)(int*, unsigned, int*);
using ResetUSBFn = int (*)(unsigned);

std::string lastErrorText() { return "system error " + std::to_string(::GetLastError()); }

template <class Fn>
Fn lookUp(HMODULE module, const char* name) {
    FARPROC found = ::GetProcAddress(module, name);
    if (found == nullptr) {
        logger().error(std::string("Failed to load USB library: ") + name + " not found");
        throw std::runtime_error("Error loading usb dll");
    }
    // The cast is unchecked: Fn must match the signature of the exported function, or calls
    // through the table are undefined.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(found));
}

struct LoadedUsbLibSec : UsbLibSec {
    std::shared_ptr<void> module;
};

}  // namespace

UsbLibSecPtr loadUsbLibSec(const std::filesystem::path& dll, std::string_view architecture) {
    logger().info("Loading DLL for " + std::string(architecture) + " architecture from: " + dll.string());
    HMODULE handle = ::LoadLibraryW(dll.c_str());
    if (handle == nullptr) {
        logger().error("Failed to load USB library: " + lastErrorText());
        throw std::runtime_error("Error loading usb dll");
    }
    auto lib = std::make_shared<LoadedUsbLibSec>();
    // Ownership is taken before the look-ups, so that a throw from lookUp also frees the library.
    // Callers must keep the table while they use functions copied from it.
    lib->module = std::shared_ptr<void>(handle, [](void* m) { ::FreeLibrary(static_cast<HMODULE>(m)); });
    lib->WriteData = lookUp<WriteDataFn>(handle, "WriteData");
    lib->ReadData = lookUp<ReadDataFn>(handle, "ReadData");
    lib->GetExtendedError = lookUp<GetExtendedErrorFn>(handle, "GetExtendedError");
    lib->GetDevicesList = lookUp<GetDevicesListFn>(handle, "GetDevicesList");
    lib->ResetUSB = lookUp<ResetUSBFn>(handle, "ResetUSB");
    return lib;
}

}  // namespace quorral
#endif
