/*
 * Lists and opens USB devices through libusb and reports arrivals and removals to a sink. Where
 * libusb offers hot-plug callbacks, a thread pumps its events and the callback builds each report;
 * elsewhere a thread compares device listings at a fixed period. The libusb context is shared:
 * entries, open handles and the hot-plug source hold it, so it is closed only after the last of
 * them is gone. Devices are reference-counted too, which lets them outlive the list they came
 * from.
 */
#include "Device/libusbBackend.h"

#include "Device/UnixEncpoint.h"
#include "Device/libusbError.h"
#include "logger.h"
#include "common/threadName.h"

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <map>
#include <thread>
#include <tuple>

namespace quorral {

namespace {

[[noreturn]] void fail(int code) { throw libusbError(code); }

// libusb reports errors as negative codes; zero and positive results pass, since some calls return
// an answer that way.
void check(int code) {
    if (code < 0) fail(code);
}

using DevicePtr = std::shared_ptr<libusb_device>;

// Takes a reference of its own and gives it back with the last copy. As long as one is held,
// libusb cannot free the object or reuse its address, so the pointer can serve as the device's
// identity.
DevicePtr keepDevice(libusb_device* device) {
    return DevicePtr(libusb_ref_device(device), [](libusb_device* d) { libusb_unref_device(d); });
}

class LibusbOpenDevice : public UsbOpenDevice {
public:
    LibusbOpenDevice(std::shared_ptr<libusb_context> context, DevicePtr device,
                     std::shared_ptr<libusb_device_handle> handle)
        : context_(std::move(context)), device_(std::move(device)), handle_(std::move(handle)) {}

    bool kernelDriverActive(int interfaceNumber) override {
        const int rc = libusb_kernel_driver_active(handle_.get(), interfaceNumber);
        check(rc);
        return rc == 1;
    }
    void detachKernelDriver(int interfaceNumber) override {
        check(libusb_detach_kernel_driver(handle_.get(), interfaceNumber));
    }
    int firstConfigurationValue() override {
        libusb_config_descriptor* config = nullptr;
        check(libusb_get_config_descriptor(device_.get(), 0, &config));
        // setConfiguration() wants this value, not the index 0 used to find the descriptor; the
        // two may differ. It is copied before the descriptor is freed.
        const int value = config->bConfigurationValue;
        libusb_free_config_descriptor(config);
        return value;
    }
    void setConfiguration(int value) override { check(libusb_set_configuration(handle_.get(), value)); }
    int activeConfiguration() override {
        int value = 0;
        check(libusb_get_configuration(handle_.get(), &value));
        return value;
    }
    std::vector<unsigned char> endpointAddresses(int configurationValue, int interfaceNumber,
                                                 int alternateSetting) override {
        libusb_config_descriptor* config = nullptr;
        check(libusb_get_config_descriptor_by_value(device_.get(), static_cast<std::uint8_t>(configurationValue),
                                                    &config));
        std::vector<unsigned char> addresses;
        // Both numbers serve as positions in the descriptor's arrays, and one past the end gives
        // an empty list instead of an error. Addresses keep their direction bit: 0x81 is IN
        // endpoint 1, 0x01 is OUT endpoint 1.
        if (interfaceNumber < config->bNumInterfaces) {
            const libusb_interface& interface = config->interface[interfaceNumber];
            if (alternateSetting < interface.num_altsetting) {
                const libusb_interface_descriptor& setting = interface.altsetting[alternateSetting];
                for (int i = 0; i < setting.bNumEndpoints; ++i)
                    addresses.push_back(setting.endpoint[i].bEndpointAddress);
            }
        }
        libusb_free_config_descriptor(config);
        return addresses;
    }
    std::shared_ptr<EndPoint> makeEndpoint(unsigned char ep, unsigned char ep_in, int address) override {
        return std::make_shared<UnixEncpoint>(handle_, ep, ep_in, address);
    }
    // Whoever holds this pointer puts off the release of interface 0 and the closing of the
    // handle, even after this object is gone.
    std::shared_ptr<void> keepAlive() override { return handle_; }

private:
    std::shared_ptr<libusb_context> context_;
    DevicePtr device_;
    std::shared_ptr<libusb_device_handle> handle_;
};

class LibusbEntry : public UsbDeviceEntry {
public:
    // bus_ and address_ are read through the member device_, as the parameter has been moved from
    // by then; this relies on device_ being declared before them.
    LibusbEntry(std::shared_ptr<libusb_context> context, DevicePtr device, const libusb_device_descriptor& descriptor)
        : context_(std::move(context)),
          device_(std::move(device)),
          vendor_(descriptor.idVendor),
          product_(descriptor.idProduct),
          bus_(libusb_get_bus_number(device_.get())),
          address_(libusb_get_device_address(device_.get())) {}

    std::uint16_t vendorId() const override { return vendor_; }
    std::uint16_t productId() const override { return product_; }
    int bus() const override { return bus_; }
    int address() const override { return address_; }
    UsbDeviceIdentity identity() const override { return device_; }
    std::unique_ptr<UsbOpenDevice> open() override {
        libusb_device_handle* raw = nullptr;
        check(libusb_open(device_.get(), &raw));
        // The handle keeps the context alive; closing it gives interface 0 back.
        std::shared_ptr<libusb_device_handle> handle(raw, [context = context_](libusb_device_handle* h) {
            libusb_release_interface(h, 0);
            libusb_close(h);
        });
        return std::make_unique<LibusbOpenDevice>(context_, device_, std::move(handle));
    }

private:
    std::shared_ptr<libusb_context> context_;
    DevicePtr device_;
    std::uint16_t vendor_;
    std::uint16_t product_;
    int bus_;
    int address_;
};

// libusb's hot-plug callbacks, handled on a thread of this source.
class LibusbHotplugSource : public UsbEventSource {
public:
    explicit LibusbHotplugSource(std::shared_ptr<libusb_context> context) : context_(std::move(context)) {}
    ~LibusbHotplugSource() override { stop(); }

    void start(UsbEventSink sink) override {
        // The sink must be in place before registration, because events can reach the callback
        // from then on.
        sink_ = std::move(sink);
        // Without LIBUSB_HOTPLUG_ENUMERATE the devices attached now are not reported.
        check(libusb_hotplug_register_callback(
            context_.get(),
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &LibusbHotplugSource::callback, this, &handle_));
        registered_ = true;
        thread_ = std::thread([this] {
            nameThisThread("usb-events");
            while (!stopping_.load()) {
                // The wait is at most 200000 microseconds, so an idle loop looks at stopping_
                // every 0.2 s and does not depend on the interrupt alone.
                timeval tv{0, 200000};
                libusb_handle_events_timeout_completed(context_.get(), &tv, nullptr);
            }
        });
    }

    void stop() override {
        if (registered_) {
            // The flag goes first, so that callbacks still arriving return early and the loop ends
            // after its current wait. The interrupt cuts that wait short, and after the join the
            // loop no longer uses this object.
            stopping_.store(true);
            libusb_hotplug_deregister_callback(context_.get(), handle_);
            libusb_interrupt_event_handler(context_.get());
            if (thread_.joinable()) thread_.join();
            registered_ = false;
        }
    }

private:
    // A static function because libusb takes a plain C function pointer; the object arrives as
    // user data. Returning 0 keeps the callback registered, where 1 would remove it.
    static int LIBUSB_CALL callback(libusb_context*, libusb_device* device, libusb_hotplug_event kind,
                                    void* self) {
        auto* source = static_cast<LibusbHotplugSource*>(self);
        if (source->stopping_.load()) return 0;
        libusb_device_descriptor descriptor{};
        // libusb keeps the descriptor cached, so this works for a device that has just left.
        if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return 0;
        const int bus = libusb_get_bus_number(device);
        const int address = libusb_get_device_address(device);
        UsbEvent event;
        event.arrived = kind == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
        event.device_id = usbDeviceNode(bus, address);
        event.device_info = usbAttributes(descriptor.idVendor, descriptor.idProduct, bus, address);
        // libusb hands the same device object it lists, so that a removal
        // names the very device that went.
        event.device = keepDevice(device);
        source->sink_(std::move(event));
        return 0;
    }

    std::shared_ptr<libusb_context> context_;
    UsbEventSink sink_;
    libusb_hotplug_callback_handle handle_{};
    bool registered_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Periodic comparison of the device list.
class RescanSource : public UsbEventSource {
public:
    using Key = std::tuple<int, int, std::uint16_t, std::uint16_t>;
    // Each device listed, by its place and ids, with its device object.
    using Listing = std::map<Key, UsbDeviceIdentity>;

    RescanSource(UsbBackend& backend, std::chrono::milliseconds period)
        : backend_(backend), period_(period) {
        known_ = list();
    }
    ~RescanSource() override { stop(); }

    void start(UsbEventSink sink) override {
        sink_ = std::move(sink);
        thread_ = std::thread([this] {
            nameThisThread("usb-rescan");
            run();
        });
    }

    void stop() override {
        {
            // Setting the flag under the lock keeps the wake-up from slipping between the thread's
            // check and its wait.
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    Listing list() {
        Listing listing;
        try {
            for (const auto& device : backend_.devices())
                listing[{device->bus(), device->address(), device->vendorId(), device->productId()}] =
                    device->identity();
        } catch (const std::exception&) {
            // USB out of reach for now: nothing listed, nothing reported.
            return known_;
        }
        return listing;
    }

    void run() {
        std::unique_lock lock(mutex_);
        // wait_for returns true only when stopping_ is set, so a full period without it leads to
        // another comparison. The lock is dropped for the listing and the reports, as holding it
        // would block stop() at its flag while USB is read. Only this thread uses known_ once it
        // runs.
        while (!changed_.wait_for(lock, period_, [this] { return stopping_; })) {
            lock.unlock();
            const auto now = list();
            // A device plugged in again between two listings is another
            // device object at the same place: a removal and an arrival.
            for (const auto& [key, device] : known_) {
                // Removals are reported in this pass, before the arrivals in the next, so a device
                // replugged at bus 1, address 5 is first taken away and then added.
                const auto found = now.find(key);
                if (found == now.end() || found->second != device) report(false, key, device);
            }
            for (const auto& [key, device] : now) {
                const auto found = known_.find(key);
                if (found == known_.end() || found->second != device) report(true, key, device);
            }
            // Replaces the baseline only after reporting; the old objects kept their references
            // until now, so a new device could not share an old one's address.
            known_ = now;
            lock.lock();
        }
    }

    void report(bool arrived, const Key& key, const UsbDeviceIdentity& device) {
        const auto& [bus, address, vendor, product] = key;
        UsbEvent event;
        event.arrived = arrived;
        event.device_id = usbDeviceNode(bus, address);
        event.device_info = usbAttributes(vendor, product, bus, address);
        event.device = device;
        sink_(std::move(event));
    }

    // A plain reference: the backend must outlive this source. The hot-plug source has no such
    // need, since it shares the context.
    UsbBackend& backend_;
    std::chrono::milliseconds period_;
    Listing known_;
    UsbEventSink sink_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

LibusbBackend::LibusbBackend() {
    libusb_context* raw = nullptr;
    check(libusb_init(&raw));
    context_ = std::shared_ptr<libusb_context>(raw, [](libusb_context* c) { libusb_exit(c); });
}

bool LibusbBackend::hasHotplug() { return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0; }

std::vector<std::shared_ptr<UsbDeviceEntry>> LibusbBackend::devices() {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_.get(), &list);
    if (count < 0) fail(static_cast<int>(count));
    std::vector<std::shared_ptr<UsbDeviceEntry>> out;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        // A device that cannot be read is left out; the rest are still listed.
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) continue;
        out.push_back(std::make_shared<LibusbEntry>(context_, keepDevice(list[i]), descriptor));
    }
    // The 1 drops the list's own reference to each device; the entries survive because
    // keepDevice() took theirs.
    libusb_free_device_list(list, 1);
    return out;
}

std::unique_ptr<UsbEventSource> LibusbBackend::eventSource() {
    if (hasHotplug()) return std::make_unique<LibusbHotplugSource>(context_);
    return makeRescanEventSource(*this, rescanPeriod);
}

std::unique_ptr<UsbEventSource> makeRescanEventSource(UsbBackend& backend, std::chrono::milliseconds period) {
    return std::make_unique<RescanSource>(backend, period);
}

}  // namespace quorral
