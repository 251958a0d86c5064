/*
 * Turns USB arrivals, removals and scans into changes of the device registry. The first scan and a
 * hot-plug arrival both go through update_usb_devices(), which picks the scan for the running
 * system; each find passes through identify() and ends as a started docking station or, by way of
 * addDevice(), as a running instrument. dev_nodes_ holds the keys of the USB devices already
 * taken: a failed identification or a removal gives the key back. Removals are matched against the
 * registered instruments by USB device or address. The monitor, scan and docking station threads
 * share this state, so shutdown has to end them in the order stopDiscovery() keeps.
 */
#include "Device/DeviceCommunication.h"

#include "common/threadName.h"
#include "Device/UsbConnection.h"
#include "Device/deviceFactory.h"
#include "Device/deviceSelection.h"
#include "Device/Disconnected.h"
#include "Device/identificationRound.h"
#include "Device/serialWait.h"
#include "helpers.h"
#include "loadBuildParams.h"
#include "logger.h"

#include <sys/utsname.h>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <stdexcept>

namespace quorral {

namespace {

// Not an owner: the reference from devices_manager() is valid only as long as the installed object
// lives. The release store pairs with the acquire load, so a thread that sees the pointer also
// sees the finished object.
std::atomic<DeviceCommunication*> installedManager{nullptr};

std::string unameSystem() {
    utsname name{};
    if (::uname(&name) != 0) return "unknown";
    return name.sysname;
}

}  // namespace

DeviceCommunication& devices_manager() {
    auto* manager = installedManager.load(std::memory_order_acquire);
    if (!manager) throw std::logic_error("the devices manager is not running");
    return *manager;
}

void setDevicesManager(DeviceCommunication* manager) { installedManager.store(manager, std::memory_order_release); }

// registry_ and system_ are worked out from environment_, not from the moved-from parameter. This
// relies on environment_ being declared before them in the class.
DeviceCommunication::DeviceCommunication(DevicesManagerEnvironment environment)
    : environment_(std::move(environment)),
      registry_(environment_.registry ? environment_.registry : &ConnectedDevices::instance()),
      system_(environment_.system.empty() ? buildParams().system : environment_.system) {
    if (!environment_.backend) throw std::invalid_argument("the devices manager needs a USB backend");
    // Instruments and docking stations leave and join this manager's registry.
    environment_.devices.device.registry = registry_;
    // Comes last because the threads it starts use the registry and backend that were set and
    // checked above.
    _initialize();
}

// The threads capture this, and destroying a std::thread that is still joinable ends the program,
// so everything is joined before the members go.
DeviceCommunication::~DeviceCommunication() { stopDiscovery(); }

void DeviceCommunication::_initialize() {
    monitor_ = std::make_unique<HotplugMonitor>(environment_.backend->eventSource());
    // Monitoring starts before the first scan, so a device plugged in while that scan runs is
    // still reported. A hot-plug handler can therefore scan at the same time as the first-scan
    // thread.
    monitor_->start([this](const UsbEvent& event) { _on_usb_connect(event.device_id, event.device_info); },
                    [this](const UsbEvent& event) {
                        _on_usb_disconnect(event.device_id, event.device_info, event.device);
                    });
    {
        // Held while the thread object is assigned, so that waitForFirstScan() on another thread
        // cannot read it half set.
        std::lock_guard guard(firstScanMutex_);
        firstScan_ = std::thread([this] {
            nameThisThread("usb-first-scan");
            // An exception that leaves a thread's function ends the process, so a failed scan is
            // logged here and the service goes on without it.
            try {
                update_usb_devices();
            } catch (const std::exception& e) {
                logger().error("First USB scan failed:", e.what());
            } catch (...) {
                logger().error("First USB scan failed");
            }
        });
    }
    if (environment_.weatherStation) {
        std::lock_guard guard(stationProbeMutex_);
        stationProbe_ = std::thread([this] {
            nameThisThread("meteo-probe");
            probeWeatherStation(nullptr);
        });
    }
}

// stationMutex_ stays locked from the check through the probe to the registration. A second caller
// waits for the whole probe, then finds the station and returns, so two probes cannot both
// register one.
void DeviceCommunication::probeWeatherStation(const char* failure) {
    // The probe searches the serial adapter and runs the station's set-up
    // dialogue; a station that was found and set up joins the registry.
    std::lock_guard guard(stationMutex_);
    if (holdsWeatherStation()) {
        logger().warning("Trying create new meteo while one exists");
        return;
    }
    try {
        // A null station means none was found: nothing is registered and nothing is logged.
        if (auto station = environment_.weatherStation()) registry_->add_device(std::move(station));
    } catch (const std::exception& e) {
        if (failure) {
            logger().error(failure, e.what());
        } else {
            logger().error(e.what());
        }
    }
}

// The order matters. With the monitor stopped, no handler starts another scan; the first scan may
// still add docking stations, so the lists are copied only after it has ended. The joins run on
// the copy, without docksMutex_. A second call finds the start threads no longer joinable.
void DeviceCommunication::stopDiscovery() {
    if (monitor_) monitor_->stop();
    waitForFirstScan();
    waitForStationProbe();
    std::vector<std::shared_ptr<Dock>> all;
    {
        std::lock_guard guard(docksMutex_);
        all = docks_;
        all.insert(all.end(), retiredDocks_.begin(), retiredDocks_.end());
    }
    for (const auto& dock : all) dock->stopAndJoin();
}

void DeviceCommunication::reapStoppedDocks() {
    // Filled under the lock but joined after its release, so callers of docks() do not wait for a
    // thread to end.
    std::vector<std::shared_ptr<Dock>> stopped;
    {
        std::lock_guard guard(docksMutex_);
        const auto isStopped = [](const std::shared_ptr<Dock>& dock) { return dock->stopped(); };
        for (auto* list : {&docks_, &retiredDocks_}) {
            std::copy_if(list->begin(), list->end(), std::back_inserter(stopped), isStopped);
            std::erase_if(*list, isStopped);
        }
    }
    // Their threads end within a pause; joined here, on this thread.
    for (const auto& dock : stopped) dock->stopAndJoin();
}

// Callers at the same time queue on the mutex until the join is done; later ones find the thread
// not joinable and return at once.
void DeviceCommunication::waitForFirstScan() {
    std::lock_guard guard(firstScanMutex_);
    if (firstScan_.joinable()) firstScan_.join();
}

void DeviceCommunication::waitForStationProbe() {
    std::lock_guard guard(stationProbeMutex_);
    if (stationProbe_.joinable()) stationProbe_.join();
}

// Returns a copy, so callers can loop without the lock. _usb_disconnectWindows() depends on this:
// it locks docksMutex_ and erases from docks_ inside such a loop.
std::vector<std::shared_ptr<Dock>> DeviceCommunication::docks() const {
    std::lock_guard guard(docksMutex_);
    return docks_;
}

std::vector<std::shared_ptr<Device>> DeviceCommunication::kvDevices() const {
    std::vector<std::shared_ptr<Device>> instruments;
    for (const auto& member : registry_->get_devices()) {
        if (auto device = std::dynamic_pointer_cast<Device>(member)) instruments.push_back(std::move(device));
    }
    return instruments;
}

std::vector<std::shared_ptr<disConnectable>> DeviceCommunication::parse_devices(const Json& requestedDevices) {
    // The namespace is needed: the bare name would find this method itself.
    return quorral::parse_devices(requestedDevices, *registry_);
}

void DeviceCommunication::removedDevice(disConnectable& device) { quorral::removedDevice(device, *registry_); }

void DeviceCommunication::Device_Connected(UsbDevicePtr device, std::shared_ptr<EndPoint> ep,
                                            std::shared_ptr<EndPoint> ep_in) {
    try {
        // The trailing call runs the registration step at once, so a failure in either half
        // reaches the same handler.
        identify(device, std::move(ep), std::move(ep_in))();
    } catch (const std::exception& e) {
        identificationFailed(device, e);
    }
}

// Works in two halves. The slow talk with the device happens now; the returned step does the
// registering, so a scan can identify devices side by side and still register them in order.
// Nothing joins the registry until that step is called.
std::function<void()> DeviceCommunication::identify(const UsbDevicePtr& device, std::shared_ptr<EndPoint> ep,
                                                    std::shared_ptr<EndPoint> ep_in) {
    logger().info(LogType{"connection"}, "Device connected");
    auto link = std::make_shared<UsbConnection>(device, std::move(ep), std::move(ep_in));
    // An instrument that does not give its serial is given up after a while.
    const SerialWait wait;
    const deviceFactory factory(link, environment_.devices.device);
    const auto created = factory.create([this](std::shared_ptr<ConnectionInterface> inter, int period) {
        return std::make_shared<Dock>(std::move(inter), period, environment_.devices);
    });
    return [this, created] {
        if (const auto dock = std::dynamic_pointer_cast<Dock>(created.dock)) {
            // Both handlers are set before startPeriodicDock(), so the slot check cannot find an
            // instrument with nobody to take it. They capture this, so the docking station's
            // thread must end before the manager does.
            dock->newDevicehandler = [this](const std::shared_ptr<Device>& d) { addDevice(d); };
            dock->removedDeviceHandler = [this](const std::shared_ptr<Device>& d) { removedDevice(*d); };
            reapStoppedDocks();
            {
                std::lock_guard guard(docksMutex_);
                docks_.push_back(dock);
            }
            // Started only once it is in docks_, where stopDiscovery() looks for threads to join.
            dock->startPeriodicDock();
        } else if (created.device) {
            logger().info(LogType{"connection"}, "Adding device");
            addDevice(created.device);
        }
    };
}

// The identity goes along with the key because a bus and address can be given to another device
// after a replug.
void DeviceCommunication::identificationFailed(const UsbDevicePtr& device, const std::exception& error) {
    logger().error("creating device ", failureText(error));
    // Tried again at the next scan or arrival.
    if (device) dev_nodes_.drop(usbKeyOf(*device), device->identity);
}

// The callback refers to the local round, so the scan must make its calls before it returns. It
// only queues the finds.
void DeviceCommunication::scanAndIdentify(const std::function<void(const DeviceConnectedHandler&)>& scan) {
    IdentificationRound round(registrationOrderWait);
    scan([&](UsbDevicePtr device, std::shared_ptr<EndPoint> ep, std::shared_ptr<EndPoint> ep_in) {
        // Mutable because the captured endpoints are moved out, so this step can run only once.
        // The device is copied, since the failure handler needs it too.
        round.add([this, device, ep = std::move(ep), ep_in = std::move(ep_in)]() mutable {
                      return identify(device, std::move(ep), std::move(ep_in));
                  },
                  [this, device](const std::exception& error) { identificationFailed(device, error); });
    });
    round.finish();
}

// Also called from docking stations through newDevicehandler. The registry comes first: if joining
// it throws, the instrument is neither started nor announced.
void DeviceCommunication::addDevice(const std::shared_ptr<Device>& d) {
    registry_->add_device(d);
    d->startLoop();
    if (environment_.started) environment_.started(d);
}

void DeviceCommunication::update_usb_devices() {
    // Decided by the configured name, not by the compiled platform. "darwin" and unlisted names
    // take the default scan.
    if (system_ == "linux") {
        _update_usb_devices_linux();
    } else if (system_ == "windows") {
        _update_usb_devices_windows();
    } else {
        _update_usb_devices_default();
    }
}

void DeviceCommunication::_update_usb_devices_linux() {
    scanAndIdentify([this](const DeviceConnectedHandler& connected) {
        scanLinux(*environment_.backend, dev_nodes_, connected);
    });
}

void DeviceCommunication::_update_usb_devices_default() {
    if (system_ == "darwin") findBundledLibusb(executableFile().parent_path());
    const std::string osName = environment_.osName.empty() ? unameSystem() : environment_.osName;
    scanAndIdentify([&](const DeviceConnectedHandler& connected) {
        scanDefault(environment_.backend.get(), dev_nodes_, connected, system_, osName);
    });
}

void DeviceCommunication::_update_usb_devices_windows() {
    // Unlike the other scans, this one gets a library loader in place of the USB backend.
    scanAndIdentify([this](const DeviceConnectedHandler& connected) {
        scanWindows(system_, libraryLoader(), dev_nodes_, connected);
    });
}

// Returns a way to load, not a loaded library. A supplied loader bypasses loadLib() and its
// platform checks.
std::function<UsbLibSecPtr()> DeviceCommunication::libraryLoader() {
    if (environment_.loadLibrary) return environment_.loadLibrary;
    return [this] { return loadLib(); };
}

// There are two separate guards: the configured system, then the compiled platform. A build for
// another platform that is configured as "windows" passes the first and throws at the end.
UsbLibSecPtr DeviceCommunication::loadLib() {
    if (system_ != "windows") {
        logger().error("Windows-specific library loading called on non-Windows platform");
        throw std::runtime_error("Windows func called");
    }
#ifdef _WIN32
    const auto& architecture = buildParams().architecture;
    if (!architecture) throw std::runtime_error("the build names no processor architecture");
    // By its full path only: a bare name would let the library search path choose.
    return loadUsbLibSec(getAssetsPath() / *architecture / "USBLibSec.dll", *architecture);
#else
    throw std::runtime_error("Error loading usb dll");
#endif
}

// ---- Hot plug ---------------------------------------------------------------

bool DeviceCommunication::holdsWeatherStation() const {
    // Whatever member is not a Device counts as the weather station.
    const auto members = registry_->get_devices();
    return std::any_of(members.begin(), members.end(),
                       [](const auto& member) { return !std::dynamic_pointer_cast<Device>(member); });
}

// An arrival of vendor "0017" starts a full scan instead of taking the one reported device, so
// device_id is not needed. Other ids are only logged.
void DeviceCommunication::_on_usb_connect(const std::string& device_id, const UsbAttributes& device_info) {
    logger().warning("USB device connected: model id -  (" + attributesText(device_info) + ")");
    const auto [vendor, product] = eventIds(device_info);
    if (product == "6001" && vendor == "0403") {
        if (environment_.weatherStation) {
            probeWeatherStation("meteo creation");
        } else if (holdsWeatherStation()) {
            logger().warning("Trying create new meteo while one exists");
        }
    } else if (vendor == "0017") {
        update_usb_devices();
    }
    (void)device_id;
}

void DeviceCommunication::_on_usb_disconnect(const std::string& device_id, const UsbAttributes& device_info,
                                             const UsbDeviceIdentity& device) {
    logger().info(LogType{"connection"}, "USB device disconnected: model id - (" + attributesText(device_info) + ")");
    const auto [vendor, product] = eventIds(device_info);
    if (product == "6001" && vendor == "0403") {
        for (const auto& member : registry_->get_devices()) {
            if (!std::dynamic_pointer_cast<Device>(member)) registry_->remove_device(member);
        }
    } else if (vendor == "0017") {
        // Only the Linux handler uses the reported id and identity; the other two compare what was
        // taken with what is still attached.
        if (system_ == "windows") {
            _usb_disconnectWindows(device_id);
        } else if (system_ == "linux") {
            _usb_disconnectLinux(device_id, device);
        } else if (system_ == "darwin") {
            _usb_disconnectMacOS();
        }
    }
}

std::vector<std::shared_ptr<Device>> DeviceCommunication::instrumentsOn(
    const std::function<bool(const UsbDeviceRef&)>& matches) const {
    std::vector<std::shared_ptr<Device>> found;
    for (auto& device : kvDevices()) {
        // An instrument whose link has no USB device is skipped, so it matches no removal.
        const auto dev = device->connectionInterface()->dev();
        if (dev && matches(*dev)) found.push_back(std::move(device));
    }
    return found;
}

void DeviceCommunication::_usb_disconnectLinux(const std::string& device_id, const UsbDeviceIdentity& device) {
    try {
        const LinuxDeviceId id = parseLinuxDeviceId(device_id);
        // With the device object known, only the instruments on that very
        // device go: a removal reported late for a device that was plugged
        // in again meanwhile leaves the new one alone.
        const auto gone = instrumentsOn([&](const UsbDeviceRef& dev) {
            // When both identities are known they alone decide, even at an equal address.
            // Otherwise the place does: bus 1, address 7 matches just that place, while address 7
            // without a bus matches it on every bus.
            if (device && dev.identity) return dev.identity == device;
            return dev.address == id.address && (!id.bus || dev.bus == *id.bus);
        });
        for (const auto& instrument : gone) removedDevice(*instrument);
        const bool dropped =
            id.bus ? dev_nodes_.drop({*id.bus, id.address}, device) : dev_nodes_.dropAddress(id.address) > 0;
        // Either result settles the removal. Both can be empty when an identification failed
        // earlier and already gave the key back.
        if (dropped || !gone.empty()) return;
        if (device) {
            logger().info(LogType{"connection"}, "No taken USB device left at " + device_id + " for this removal");
            return;
        }
        // Caught just below, so it ends as a log line and does not reach the caller.
        throw std::runtime_error("no taken USB device at " + device_id);
    } catch (const std::exception& e) {
        logger().error("Disconnecting usb device", e.what());
    }
}

// The reported id is ignored. Each taken key is checked by address against the numbers Windows
// still lists: with 3 and 5 taken and only 3 listed, the device at 5 is treated as gone.
void DeviceCommunication::_usb_disconnectWindows(const std::string&) {
    const auto load = libraryLoader();
    for (const UsbKey key : dev_nodes_.keys()) {
        const auto numbers = windowsDeviceNumbers(*load(), system_);
        if (std::find(numbers.begin(), numbers.end(), static_cast<unsigned>(key.address)) != numbers.end()) continue;
        bool dropped = false;
        for (const auto& dock : docks()) {
            const auto dev = dock->inter()->dev();
            if (!dev || dev->address != key.address) continue;
            // drop() stands first so that it runs for each matching docking station, while an
            // earlier success is kept.
            dropped = dev_nodes_.drop(key) || dropped;
            dock->disconnected();
            std::lock_guard guard(docksMutex_);
            std::erase(docks_, dock);
            // Kept in the retired list so that its thread still has an owner until
            // reapStoppedDocks() or stopDiscovery() joins it.
            retiredDocks_.push_back(dock);
        }
        for (const auto& device : instrumentsOn([&](const UsbDeviceRef& dev) { return dev.address == key.address; }))
            removedDevice(*device);
        // Reached with the key still held when no docking station matched, as for a directly
        // attached instrument.
        if (!dropped) dev_nodes_.drop(key);
    }
}

void DeviceCommunication::_usb_disconnectMacOS() {
    findBundledLibusb(executableFile().parent_path());
    // One snapshot serves both the keys and the instruments below, so the two are judged against
    // the same state.
    const auto attached = instrumentDevices(*environment_.backend);
    // Still there: the same device object at the same place (the place
    // alone where the system gives no object).
    auto present = [&](UsbKey key, const UsbDeviceIdentity& identity) {
        return std::any_of(attached.begin(), attached.end(), [&](const auto& entry) {
            const auto other = entry->identity();
            return UsbKey{entry->bus(), entry->address()} == key && (!identity || !other || identity == other);
        });
    };
    // A device attached but not taken yet stays untaken: its arrival takes it.
    dev_nodes_.keepOnly(present);
    const auto gone = instrumentsOn([&](const UsbDeviceRef& dev) { return !present(usbKeyOf(dev), dev.identity); });
    for (const auto& device : gone) removedDevice(*device);
}

}  // namespace quorral
