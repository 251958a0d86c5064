/*
 * Finds attached instruments and hands those not yet taken to the connected handler, each with a
 * device reference and two endpoint objects. Two scans work over a UsbBackend and share the
 * listing and the final connecting step; the third goes through the Windows library. A
 * mutex-guarded table of taken devices is shared between scans, so that overlapping or repeated
 * scans do not connect a device twice; an entry has to be dropped before a device at the same
 * place can be connected again. The remaining helpers read ids and bus places out of hot-plug
 * events.
 */
#include "Device/usbScan.h"

#include "Device/WindowsUSBEndpoint.h"
#include "Device/WindowsUSBLibSecDevice.h"
#include "Device/Disconnected.h"
#include "logger.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace quorral {

namespace {

// The whole text must be a number that fits an int: "007" gives 7, while "12a", an empty text or
// an overflowing number gives nullopt.
std::optional<int> decimal(std::string_view text) {
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Reads the device's active configuration, takes its key and hands it on:
// the common end of the libusb scans. A failure after the key was taken
// gives the key back, so that the next scan tries the device again.
void takeAndConnect(UsbDeviceEntry& entry, UsbOpenDevice& opened, TakenUsbDevices& taken,
                    const DeviceConnectedHandler& connected, const std::shared_ptr<UsbOpenDevice>& keep) {
    // Asked before the key is taken, so a failure here leaves nothing to give back.
    const int configuration = opened.activeConfiguration();
    const UsbKey key{entry.bus(), entry.address()};
    // Read once, so that a later drop looks for the same identity the key was taken with.
    const UsbDeviceIdentity identity = entry.identity();
    // Another scan took it meanwhile: that scan hands it on.
    if (!taken.take(key, identity)) return;
    try {
        const auto [out, in] = chooseEndpoints(opened.endpointAddresses(configuration, 0, 0));
        auto ep = opened.makeEndpoint(out, in, key.address);
        auto ep_in = opened.makeEndpoint(out, in, key.address);
        // Storing `keep` in the reference holds the opened device for as long as anyone holds the
        // reference.
        auto device = std::make_shared<const UsbDeviceRef>(UsbDeviceRef{key.address, keep, key.bus, identity});
        connected(std::move(device), std::move(ep), std::move(ep_in));
    } catch (...) {
        // Passing the identity matters: if the device was replugged meanwhile and its successor
        // holds the same key under another known identity, that newer entry stays.
        taken.drop(key, identity);
        throw;
    }
}

// The scan goes on with the next device whatever happens to one.
void logSetupFailure(const UsbDeviceEntry& entry, const std::exception& error) {
    logger().error("USB device " + std::to_string(entry.bus()) + "/" + std::to_string(entry.address()) +
                   " could not be set up: " + failureText(error));
}

}  // namespace

UsbKey usbKeyOf(const UsbDeviceRef& device) { return {device.bus, device.address}; }

// An identity unknown on either side matches by place alone. An entry for 1/5 with identity A is
// not matched by 1/5 with B, but is matched by 1/5 with null.
bool TakenUsbDevices::Entry::is(UsbKey other, const UsbDeviceIdentity& otherIdentity) const {
    return key == other && (!identity || !otherIdentity || identity == otherIdentity);
}

// The answer may be outdated as soon as the lock is released. It only saves needless work; take()
// makes the binding decision.
bool TakenUsbDevices::contains(UsbKey key) const {
    std::lock_guard guard(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
}

// Check and insertion happen under one lock, so of two scans racing for a key just one gets true.
// Only the key is compared: a replugged device at the same place is refused until the old entry is
// dropped, even with a new identity.
bool TakenUsbDevices::take(UsbKey key, UsbDeviceIdentity identity) {
    std::lock_guard guard(mutex_);
    if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; })) return false;
    entries_.push_back({key, std::move(identity)});
    return true;
}

// Erasing one match is enough, since take() never adds a key twice. False means that no entry
// matched, for instance because it had already been dropped.
bool TakenUsbDevices::drop(UsbKey key, const UsbDeviceIdentity& identity) {
    std::lock_guard guard(mutex_);
    const auto found =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.is(key, identity); });
    if (found == entries_.end()) return false;
    entries_.erase(found);
    return true;
}

// The bus is ignored, so address 5 removes both 1/5 and 2/5. Returns how many entries went.
std::size_t TakenUsbDevices::dropAddress(int address) {
    std::lock_guard guard(mutex_);
    return std::erase_if(entries_, [&](const Entry& e) { return e.key.address == address; });
}

// `present` runs with the mutex held and in the middle of the erasure, so it must not call back
// into this table.
void TakenUsbDevices::keepOnly(const std::function<bool(UsbKey, const UsbDeviceIdentity&)>& present) {
    std::lock_guard guard(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return !present(e.key, e.identity); });
}

// Returns a copy, so the caller can walk it without the lock while other threads change the table.
std::vector<UsbKey> TakenUsbDevices::keys() const {
    std::lock_guard guard(mutex_);
    std::vector<UsbKey> out;
    for (const auto& e : entries_) out.push_back(e.key);
    return out;
}

// Bit 0x80 of an endpoint address marks the IN direction. The first address of each direction
// wins: {0x81, 0x02, 0x83} gives OUT 0x02 and IN 0x81.
std::pair<unsigned char, unsigned char> chooseEndpoints(const std::vector<unsigned char>& addresses) {
    const auto out = std::find_if(addresses.begin(), addresses.end(), [](unsigned char a) { return !(a & 0x80); });
    const auto in = std::find_if(addresses.begin(), addresses.end(), [](unsigned char a) { return (a & 0x80) != 0; });
    if (out == addresses.end()) throw std::runtime_error("interface 0 has no OUT endpoint");
    if (in == addresses.end()) throw std::runtime_error("interface 0 has no IN endpoint");
    return {*out, *in};
}

std::vector<std::shared_ptr<UsbDeviceEntry>> instrumentDevices(UsbBackend& backend) {
    auto devices = backend.devices();
    std::erase_if(devices, [](const auto& device) { return device->vendorId() != instrumentVendorId; });
    return devices;
}

// Keeps two cases apart for the scans: nullopt means the listing failed, an empty list means that
// no instrument is attached. A null backend takes the same logged path as a listing that throws.
std::optional<std::vector<std::shared_ptr<UsbDeviceEntry>>> listInstrumentDevices(UsbBackend* backend) {
    try {
        if (!backend) throw std::runtime_error("no USB backend");
        return instrumentDevices(*backend);
    } catch (const std::exception&) {
        logger().error("FATAL: No USB backend could be found. Please ensure libusb is installed or properly bundled.");
        return std::nullopt;
    }
}

void scanLinux(UsbBackend& backend, TakenUsbDevices& taken, const DeviceConnectedHandler& connected) {
    logger().info("Updating USB devices using Linux-specific method");
    const auto listed = listInstrumentDevices(&backend);
    if (!listed) return;
    const auto& devices = *listed;
    logger().info("Detected " + std::to_string(devices.size()) + " devices");
    for (const auto& entry : devices) {
        // Checked before opening, so that a device already in use is not opened and configured
        // again.
        if (taken.contains({entry->bus(), entry->address()})) continue;
        try {
            std::shared_ptr<UsbOpenDevice> opened = entry->open();
            try {
                opened->setConfiguration(opened->firstConfigurationValue());
            } catch (const std::exception&) {
                // Already configured (or busy): the active configuration serves.
            }
            // `opened` is passed twice: as the object to work on and as the shared owner that ends
            // up in the device reference.
            takeAndConnect(*entry, *opened, taken, connected, opened);
        } catch (const std::exception& e) {
            logSetupFailure(*entry, e);
        }
    }
}

// Stricter than the Linux scan: a configuration error other than "busy" skips the device instead
// of going on with its active configuration. The backend may be null, which ends the scan after
// the logged error.
void scanDefault(UsbBackend* backend, TakenUsbDevices& taken, const DeviceConnectedHandler& connected,
                 std::string_view system, std::string_view osName) {
    logger().info("Updating USB devices using default method for " + std::string(osName));
    const auto devices = listInstrumentDevices(backend);
    if (!devices) return;
    for (const auto& entry : *devices) {
        const int address = entry->address();
        if (taken.contains({entry->bus(), address})) continue;
        // Declared outside the try block because the connecting step below still needs it.
        std::shared_ptr<UsbOpenDevice> opened;
        try {
            opened = entry->open();
            try {
                // The driver has to be detached before the configuration is set. The system is
                // compared first, so other systems are never asked about a kernel driver.
                if (system == "darwin" && opened->kernelDriverActive(0)) {
                    logger().info("Detaching kernel driver from device " + std::to_string(address));
                    opened->detachKernelDriver(0);
                }
                opened->setConfiguration(opened->firstConfigurationValue());
            } catch (const UsbError& e) {
                // A busy device keeps its active configuration, which takeAndConnect reads
                // afterwards. This also covers a busy error from the kernel driver calls above.
                if (e.code() != LIBUSB_ERROR_BUSY) throw;
            }
        } catch (const UsbError& e) {
            logger().error("Error setting configuration for device " + std::to_string(address) + ": " + e.what());
            continue;
        } catch (const std::exception& e) {
            logger().error("Unhandled error during device configuration for " + std::to_string(address) + ": " +
                           e.what());
            continue;
        }
        try {
            takeAndConnect(*entry, *opened, taken, connected, opened);
        } catch (const std::exception& e) {
            logSetupFailure(*entry, e);
        }
    }
}

// The result only tells whether the file is there; nothing is loaded. The error_code overload
// makes a path that cannot be examined count as not found instead of throwing.
bool findBundledLibusb(const std::filesystem::path& executableFolder) {
    const auto path = (executableFolder / "libusb-1.0.0.dylib").string();
    logger().info("macOS: Attempting to find libusb at " + path);
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        // The gateway is linked with its libusb; a bundled copy is not loaded.
        logger().info("macOS: Bundled libusb found at " + path +
                      ", but the libusb the gateway was built with is used");
        return true;
    }
    logger().warning("macOS: Bundled libusb not found at " + path + ". Falling back to system default.");
    return false;
}

std::vector<unsigned> windowsDeviceNumbers(const UsbLibSec& lib, std::string_view system) {
    if (system != "windows") {
        logger().error("Windows-specific device count called on non-Windows platform");
        throw std::runtime_error("Windows func called");
    }
    int count = 0;
    // Zero-filled, because a zero marks an unused slot in the loop below.
    std::array<int, 128> table{};
    const int result = lib.GetDevicesList(table.data(), 127u, &count);
    logger().info("Getting device count: " + std::to_string(count));
    if (result != 0) {
        logger().error("Failed to get device count, error code: " + std::to_string(result));
        throw std::runtime_error("Failed to get device list with code " + std::to_string(result));
    }
    std::vector<unsigned> numbers;
    // The reported count is only logged; the numbers come from the nonzero slots wherever they
    // stand, so 3, 0, 7 gives 3 and 7.
    for (const int entry : table) {
        if (entry != 0) numbers.push_back(static_cast<unsigned>(entry));
    }
    return numbers;
}

void scanWindows(std::string_view system, const std::function<UsbLibSecPtr()>& loadLib, TakenUsbDevices& taken,
                 const DeviceConnectedHandler& connected) {
    if (system != "windows") {
        logger().error("Windows-specific USB device detection called on non-Windows platform");
        return;
    }
    // The outer try ends the scan when the library or the list fails; the inner one gives up a
    // single device and goes on with the next.
    try {
        logger().info("Updating USB devices using Windows-specific method");
        const UsbLibSecPtr lib = loadLib();
        if (!lib) throw std::runtime_error("Error loading usb dll");
        for (const unsigned number : windowsDeviceNumbers(*lib, system)) {
            // No bus number is available here, so bus 0 stands in each key and the device number
            // alone tells devices apart.
            const UsbKey key{0, static_cast<int>(number)};
            if (taken.contains(key)) continue;
            try {
                logger().info("Initializing device " + std::to_string(number));
                auto device = std::make_shared<WindowsUSBLibSecDevice>(lib, static_cast<int>(number));
                auto ep = std::make_shared<WindowsUSBEndpoint>(device, true);
                auto ep_in = std::make_shared<WindowsUSBEndpoint>(device, false);
                // The key is taken under the address the created device reports. If another scan
                // got there first, the new objects are simply released.
                if (!taken.take({0, device->address()})) continue;
                connected(std::make_shared<const UsbDeviceRef>(UsbDeviceRef{device->address(), device, 0}), ep, ep_in);
            } catch (const std::exception& e) {
                logger().error("Error initializing device " + std::to_string(number) + ": " + e.what());
            }
        }
    } catch (const std::exception& e) {
        logger().error(std::string("Error in Windows USB device update: ") + e.what());
    }
}

// Lower-casing lets "04AB" and "04ab" compare equal. A missing attribute makes at() throw
// std::out_of_range, so callers must be ready for that.
std::pair<std::string, std::string> eventIds(const UsbAttributes& device_info) {
    auto lower = [](std::string id) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values.
        for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return id;
    };
    return {lower(device_info.at("ID_VENDOR_ID")), lower(device_info.at("ID_MODEL_ID"))};
}

std::string attributesText(const UsbAttributes& device_info) {
    std::string text = "{";
    for (const auto& [name, value] : device_info) {
        // The text is longer than "{" once a pair has been written, so the comma goes only between
        // pairs; no attributes give "{}".
        if (text.size() > 1) text += ", ";
        text += "\"" + name + "\": \"" + value + "\"";
    }
    return text + "}";
}

// "/dev/bus/usb/001/012" gives bus 1 and address 12. A plain "12" gives the address and leaves the
// bus at its default. An unreadable address throws, while an unreadable bus part just leaves the
// bus empty.
LinuxDeviceId parseLinuxDeviceId(std::string_view device_id) {
    const auto slash = device_id.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? device_id : device_id.substr(slash + 1);
    const auto address = decimal(last);
    if (!address) throw std::invalid_argument("not a USB device number: \"" + std::string(last) + "\"");
    LinuxDeviceId id;
    id.address = *address;
    if (slash != std::string_view::npos) {
        const std::string_view rest = device_id.substr(0, slash);
        const auto before = rest.rfind('/');
        id.bus = decimal(before == std::string_view::npos ? rest : rest.substr(before + 1));
    }
    return id;
}

}  // namespace quorral
