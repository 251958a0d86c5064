#include "Device/usbScan.h"

#include "Device/WindowsUSBEndpoint.h"
#include "Device/WindowsUSBLibSecDevice.h"
#include "logger.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace quorral {

namespace {

std::optional<int> decimal(std::string_view text) {
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Opens the device, reads its active configuration, takes its key and hands
// it on: the common end of the libusb scans.
void takeAndConnect(UsbDeviceEntry& entry, UsbOpenDevice& opened, TakenUsbDevices& taken,
                    const DeviceConnectedHandler& connected, const std::shared_ptr<UsbOpenDevice>& keep) {
    const int configuration = opened.activeConfiguration();
    const UsbKey key{entry.bus(), entry.address()};
    // Another scan took it meanwhile: that scan hands it on.
    if (!taken.take(key)) return;
    const auto [out, in] = chooseEndpoints(opened.endpointAddresses(configuration, 0, 0));
    auto ep = opened.makeEndpoint(out, in, key.address);
    auto ep_in = opened.makeEndpoint(out, in, key.address);
    auto device = std::make_shared<const UsbDeviceRef>(UsbDeviceRef{key.address, keep, key.bus});
    connected(std::move(device), std::move(ep), std::move(ep_in));
}

}  // namespace

UsbKey usbKeyOf(const UsbDeviceRef& device) { return {device.bus, device.address}; }

bool TakenUsbDevices::contains(UsbKey key) const {
    std::lock_guard guard(mutex_);
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

bool TakenUsbDevices::take(UsbKey key) {
    std::lock_guard guard(mutex_);
    if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return false;
    keys_.push_back(key);
    return true;
}

bool TakenUsbDevices::drop(UsbKey key) {
    std::lock_guard guard(mutex_);
    const auto found = std::find(keys_.begin(), keys_.end(), key);
    if (found == keys_.end()) return false;
    keys_.erase(found);
    return true;
}

std::size_t TakenUsbDevices::dropAddress(int address) {
    std::lock_guard guard(mutex_);
    return std::erase_if(keys_, [&](const UsbKey& key) { return key.address == address; });
}

void TakenUsbDevices::assign(const std::vector<UsbKey>& keys) {
    std::lock_guard guard(mutex_);
    keys_.clear();
    for (const auto& key : keys) {
        if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) keys_.push_back(key);
    }
}

std::vector<UsbKey> TakenUsbDevices::keys() const {
    std::lock_guard guard(mutex_);
    return keys_;
}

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

void scanLinux(UsbBackend& backend, TakenUsbDevices& taken, const DeviceConnectedHandler& connected) {
    logger().info("Updating USB devices using Linux-specific method");
    const auto devices = instrumentDevices(backend);
    logger().info("Detected " + std::to_string(devices.size()) + " devices");
    for (const auto& entry : devices) {
        if (taken.contains({entry->bus(), entry->address()})) continue;
        std::shared_ptr<UsbOpenDevice> opened = entry->open();
        try {
            opened->setConfiguration(opened->firstConfigurationValue());
        } catch (const std::exception&) {
            // Already configured (or busy): the active configuration serves.
        }
        takeAndConnect(*entry, *opened, taken, connected, opened);
    }
}

void scanDefault(UsbBackend* backend, TakenUsbDevices& taken, const DeviceConnectedHandler& connected,
                 std::string_view system, std::string_view osName) {
    logger().info("Updating USB devices using default method for " + std::string(osName));
    std::vector<std::shared_ptr<UsbDeviceEntry>> devices;
    try {
        if (!backend) throw std::runtime_error("no USB backend");
        devices = instrumentDevices(*backend);
    } catch (const std::exception&) {
        logger().error("FATAL: No USB backend could be found. Please ensure libusb is installed or properly bundled.");
        return;
    }
    for (const auto& entry : devices) {
        const int address = entry->address();
        if (taken.contains({entry->bus(), address})) continue;
        std::shared_ptr<UsbOpenDevice> opened;
        try {
            opened = entry->open();
            try {
                if (system == "darwin" && opened->kernelDriverActive(0)) {
                    logger().info("Detaching kernel driver from device " + std::to_string(address));
                    opened->detachKernelDriver(0);
                }
                opened->setConfiguration(opened->firstConfigurationValue());
            } catch (const UsbError& e) {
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
        takeAndConnect(*entry, *opened, taken, connected, opened);
    }
}

bool findBundledLibusb(const std::filesystem::path& executableFolder) {
    const auto path = (executableFolder / "libusb-1.0.0.dylib").string();
    logger().info("macOS: Attempting to find libusb at " + path);
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        logger().info("macOS: Set backend to use bundled libusb at " + path);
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
    std::array<int, 128> table{};
    const int result = lib.GetDevicesList(table.data(), 127u, &count);
    logger().info("Getting device count: " + std::to_string(count));
    if (result != 0) {
        logger().error("Failed to get device count, error code: " + std::to_string(result));
        throw std::runtime_error("Failed to get device list with code " + std::to_string(result));
    }
    std::vector<unsigned> numbers;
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
    try {
        logger().info("Updating USB devices using Windows-specific method");
        const UsbLibSecPtr lib = loadLib();
        if (!lib) throw std::runtime_error("Error loading usb dll");
        for (const unsigned number : windowsDeviceNumbers(*lib, system)) {
            const UsbKey key{0, static_cast<int>(number)};
            if (taken.contains(key)) continue;
            try {
                logger().info("Initializing device " + std::to_string(number));
                auto device = std::make_shared<WindowsUSBLibSecDevice>(lib, static_cast<int>(number));
                auto ep = std::make_shared<WindowsUSBEndpoint>(device, true);
                auto ep_in = std::make_shared<WindowsUSBEndpoint>(device, false);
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

std::pair<std::string, std::string> eventIds(const UsbAttributes& device_info, std::string_view system) {
    std::string vendor = device_info.at("ID_VENDOR_ID");
    std::string product = device_info.at("ID_MODEL_ID");
    if (system == "darwin") {
        auto hex = [](const std::string& text) {
            const auto value = decimal(text);
            if (!value || *value < 0) throw std::invalid_argument("not a decimal USB id: " + text);
            char out[16];
            std::snprintf(out, sizeof out, "%04x", static_cast<unsigned>(*value));
            return std::string(out);
        };
        vendor = hex(vendor);
        product = hex(product);
    }
    return {vendor, product};
}

std::string attributesText(const UsbAttributes& device_info) {
    std::string text = "{";
    for (const auto& [name, value] : device_info) {
        if (text.size() > 1) text += ", ";
        text += "\"" + name + "\": \"" + value + "\"";
    }
    return text + "}";
}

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
