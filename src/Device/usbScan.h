#pragma once
// The USB scans of the devices manager, per platform, over the USB backend
// (libusb or the simulator) or the Windows USB access library: find the
// devices of the instruments' vendor that are not taken yet, prepare each,
// record it as taken and hand it on with its OUT and IN endpoint objects.
//
// A taken device is known by its bus number and address together: two
// instruments with the same address on different buses are both taken, and
// the removal finds each by the same pair. On Windows the bus is 0 and the
// address is the library's device number.
#include "Device/UsbLibSec.h"
#include "Device/usbBackend.h"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

inline constexpr std::uint16_t instrumentVendorId = 0x0017;

struct UsbKey {
    int bus = 0;
    int address = 0;
    auto operator<=>(const UsbKey&) const = default;
};

// The key of the device under a link (bus and address of its UsbDeviceRef).
UsbKey usbKeyOf(const UsbDeviceRef& device);

// The keys of the taken USB devices (the manager's dev_nodes), each with
// the device object it was taken for. Every operation is one step across
// threads; a key is never listed twice.
class TakenUsbDevices {
public:
    bool contains(UsbKey key) const;
    // Records the key unless it is taken: true when this call took it.
    bool take(UsbKey key, UsbDeviceIdentity identity = nullptr);
    // Forgets the key when it was taken for that device object (any, when
    // either is null): false when nothing was dropped. A removal reported
    // for a device object that was replaced meanwhile drops nothing.
    bool drop(UsbKey key, const UsbDeviceIdentity& identity = nullptr);
    // Forgets every key with that address, whatever its bus: the number dropped.
    std::size_t dropAddress(int address);
    // Forgets every key for which `present` is false.
    void keepOnly(const std::function<bool(UsbKey, const UsbDeviceIdentity&)>& present);
    std::vector<UsbKey> keys() const;

private:
    struct Entry {
        UsbKey key;
        UsbDeviceIdentity identity;
        bool is(UsbKey other, const UsbDeviceIdentity& otherIdentity) const;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

using DeviceConnectedHandler =
    std::function<void(UsbDevicePtr device, std::shared_ptr<EndPoint> ep, std::shared_ptr<EndPoint> ep_in)>;

// The first OUT (direction bit 0) and the first IN (direction bit 1)
// endpoint address among those of interface 0, alternate setting 0. Throws
// std::runtime_error when either is missing.
std::pair<unsigned char, unsigned char> chooseEndpoints(const std::vector<unsigned char>& addresses);

// The devices with the instruments' vendor id, in listing order.
std::vector<std::shared_ptr<UsbDeviceEntry>> instrumentDevices(UsbBackend& backend);
// The same, or the line "FATAL: No USB backend could be found. Please ensure
// libusb is installed or properly bundled." and no value when USB cannot be
// listed (no backend, or libusb did not start).
std::optional<std::vector<std::shared_ptr<UsbDeviceEntry>>> listInstrumentDevices(UsbBackend* backend);

// Linux: "Updating USB devices using Linux-specific method", "Detected <n>
// devices" (or the FATAL line of listInstrumentDevices and no more); then
// for each device not taken: set its first configuration
// (a failure is ignored), read the active one, take it, choose the
// endpoints and hand it on, waiting for the handler. A failure of one
// device is logged "USB device <bus>/<address> could not be set up:
// <cause>", its key is given back and the scan goes on with the next.
void scanLinux(UsbBackend& backend, TakenUsbDevices& taken, const DeviceConnectedHandler& connected);

// Every other system but Windows. `backend` is null when no USB library
// could be loaded ("FATAL: ..." and nothing taken). `osName` is the name the
// system gives itself ("Darwin"). On "darwin" an active kernel driver of
// interface 0 is detached first. A libusb failure LIBUSB_ERROR_BUSY of that
// step or of setting the configuration is ignored; any other failure there
// is logged and the device is left untaken for the next scan; later
// failures as on Linux.
void scanDefault(UsbBackend* backend, TakenUsbDevices& taken, const DeviceConnectedHandler& connected,
                 std::string_view system, std::string_view osName);

// macOS: where a bundled libusb would lie beside the executable, and the
// log lines of looking for it. True when the file is there. The gateway
// always uses the libusb it was built with; the lines say so.
bool findBundledLibusb(const std::filesystem::path& executableFolder);

// ---- Windows: the USB access library --------------------------------------

// The nonzero entries of the library's device table (128 entries, capacity
// 127 given to GetDevicesList), in table order. Logs "Getting device count:
// <count>". A result other than 0: the error line "Failed to get device
// count, error code: <r>" and std::runtime_error("Failed to get device list
// with code <r>"). On another system: the error line "Windows-specific device
// count called on non-Windows platform" and "Windows func called".
std::vector<unsigned> windowsDeviceNumbers(const UsbLibSec& lib, std::string_view system);

// The Windows scan: loads the library with `loadLib` and lists it; each
// number not taken is logged "Initializing device <n>", taken and handed on
// as a WindowsUSBLibSecDevice with its OUT and IN WindowsUSBEndpoint. Every
// failure is logged; nothing leaves the scan.
void scanWindows(std::string_view system, const std::function<UsbLibSecPtr()>& loadLib, TakenUsbDevices& taken,
                 const DeviceConnectedHandler& connected);

// ---- Hot-plug events -------------------------------------------------------

// The vendor and product id of an event, lower-case, as every event source
// writes them: four hexadecimal digits ("0017", "046d"). Throws
// std::out_of_range when an id is missing.
std::pair<std::string, std::string> eventIds(const UsbAttributes& device_info);

// The attribute map as the hot-plug log lines show it:
// {"ID_MODEL_ID": "0742", "ID_VENDOR_ID": "0017"}.
std::string attributesText(const UsbAttributes& device_info);

// The device named by a Linux device node path: its address is the last
// "/"-separated part, its bus the part before when that is a number too
// (no bus otherwise). Throws std::invalid_argument when the last part is not
// a decimal number.
struct LinuxDeviceId {
    std::optional<int> bus;
    int address = 0;
};
LinuxDeviceId parseLinuxDeviceId(std::string_view device_id);

}  // namespace quorral
