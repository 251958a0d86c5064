/*
 * FakeBackend lists its `attached` devices as entries, an entry opens into an `Opened`, and all of
 * them point to the same shared FakeUsbDevice. A test can therefore keep the pointer from add(),
 * set errors on it between scans and read `steps` afterwards. Events take a separate path:
 * eventSource() gives out a proxy that passes start() and stop() on to the shared FakeEventSource,
 * where the test calls fire().
 */
#pragma once
// A USB backend of scripted devices for the scan and hot-plug tests: each
// device records the libusb steps taken on it and fails where told; the
// event source hands out whatever the test fires.
#include "Device/usbBackend.h"

#include <libusb.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorral::test {

struct FakeUsbDevice {
    std::uint16_t vendor = 0x0017;
    std::uint16_t product = 0x0742;
    int bus = 1;
    int address = 2;
    // In USB endpoint addresses the top bit marks the IN direction, so 0x02 and 0x01 are OUT and
    // 0x81 and 0x82 are IN. The first of each direction have different numbers, 2 and 1.
    std::vector<unsigned char> endpoints{0x02, 0x81, 0x01, 0x82};
    // The error fields hold libusb error codes; an unset one lets the step succeed.
    std::optional<int> openError;
    std::optional<int> setConfigurationError;
    std::optional<int> activeConfigurationError;
    bool kernelDriver = false;
    std::vector<std::string> steps;  // open, detach, set 1, active, endpoints 0/0
};

// The mutex lets the test fire from one thread while the code under test starts or stops the
// source on another.
class FakeEventSource : public UsbEventSource {
public:
    void start(UsbEventSink sink) override {
        std::lock_guard guard(mutex);
        this->sink = std::move(sink);
    }
    void stop() override {
        std::lock_guard guard(mutex);
        sink = nullptr;
        // Stays true once set, even if start() is called again, so a test can check it at any
        // later time.
        stopped = true;
    }
    // The sink runs with the mutex held: stop() waits for an event under way, and none is
    // delivered after it returns. For the same reason the sink must not call start(), stop() or
    // fire() itself, as the mutex is not recursive. Without a sink the event is dropped.
    void fire(UsbEvent event) {
        std::lock_guard guard(mutex);
        if (sink) sink(std::move(event));
    }
    std::mutex mutex;
    UsbEventSink sink;
    bool stopped = false;
};

class FakeBackend : public UsbBackend {
public:
    std::shared_ptr<FakeUsbDevice> add(FakeUsbDevice device) {
        auto added = std::make_shared<FakeUsbDevice>(std::move(device));
        attached.push_back(added);
        return added;
    }

    // Builds new entries on each call, but over the same devices, so `steps` grows across scans.
    std::vector<std::shared_ptr<UsbDeviceEntry>> devices() override {
        if (unreachable) throw UsbError(LIBUSB_ERROR_OTHER, "no USB");
        std::vector<std::shared_ptr<UsbDeviceEntry>> out;
        for (const auto& device : attached) out.push_back(std::make_shared<Entry>(device));
        return out;
    }
    // The caller owns the proxy and may destroy it, while `events` stays with the backend and can
    // still be fired or inspected.
    std::unique_ptr<UsbEventSource> eventSource() override {
        auto source = std::make_unique<Proxy>(events);
        return source;
    }

    std::vector<std::shared_ptr<FakeUsbDevice>> attached;
    std::shared_ptr<FakeEventSource> events = std::make_shared<FakeEventSource>();
    bool unreachable = false;

private:
    // Forwards to the shared source, so that the test keeps hold of it.
    struct Proxy : UsbEventSource {
        explicit Proxy(std::shared_ptr<FakeEventSource> source) : source(std::move(source)) {}
        void start(UsbEventSink sink) override { source->start(std::move(sink)); }
        void stop() override { source->stop(); }
        std::shared_ptr<FakeEventSource> source;
    };

    struct Opened : UsbOpenDevice {
        explicit Opened(std::shared_ptr<FakeUsbDevice> device) : device(std::move(device)) {}
        // detachKernelDriver() only records its step, so this keeps its answer after a detach.
        bool kernelDriverActive(int) override { return device->kernelDriver; }
        void detachKernelDriver(int) override { device->steps.push_back("detach"); }
        int firstConfigurationValue() override { return 1; }
        void setConfiguration(int value) override {
            // Each step is recorded before its error is thrown, so a failed attempt shows up in
            // `steps` as well.
            device->steps.push_back("set " + std::to_string(value));
            if (device->setConfigurationError)
                throw UsbError(*device->setConfigurationError, libusb_error_name(*device->setConfigurationError));
        }
        int activeConfiguration() override {
            device->steps.push_back("active");
            if (device->activeConfigurationError)
                throw UsbError(*device->activeConfigurationError, libusb_error_name(*device->activeConfigurationError));
            return 1;
        }
        std::vector<unsigned char> endpointAddresses(int, int interfaceNumber, int alternate) override {
            device->steps.push_back("endpoints " + std::to_string(interfaceNumber) + "/" + std::to_string(alternate));
            return device->endpoints;
        }
        std::shared_ptr<EndPoint> makeEndpoint(unsigned char ep, unsigned char ep_in, int address) override {
            // The addresses are written in decimal: endpoints 0x02 and 0x81 on device address 2
            // give "endpoint 2,129,2".
            device->steps.push_back("endpoint " + std::to_string(ep) + "," + std::to_string(ep_in) + "," +
                                    std::to_string(address));
            return std::make_shared<NoEndPoint>();
        }
        std::shared_ptr<void> keepAlive() override { return device; }
        std::shared_ptr<FakeUsbDevice> device;
    };

    // Swallows writes and reads nothing, which is enough for tests that end once the endpoint has
    // been made.
    struct NoEndPoint : EndPoint {
        void write(std::string_view, int) override {}
        Bytes read(int, int) override { return {}; }
    };

    struct Entry : UsbDeviceEntry {
        explicit Entry(std::shared_ptr<FakeUsbDevice> device) : device(std::move(device)) {}
        std::uint16_t vendorId() const override { return device->vendor; }
        std::uint16_t productId() const override { return device->product; }
        int bus() const override { return device->bus; }
        int address() const override { return device->address; }
        std::unique_ptr<UsbOpenDevice> open() override {
            device->steps.push_back("open");
            if (device->openError) throw UsbError(*device->openError, libusb_error_name(*device->openError));
            return std::make_unique<Opened>(device);
        }
        std::shared_ptr<FakeUsbDevice> device;
    };
};

}  // namespace quorral::test
