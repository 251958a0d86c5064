#pragma once
// The devices manager: the one object through which instruments enter the
// service. It watches USB (hot plug and a first scan on a thread of its
// own), turns every new USB device of the instruments' vendor into a docking
// station or an instrument, registers and starts each instrument, drops the
// instruments of a device that goes away, and lists the connected ones.
//
// Threads it starts: the hot-plug monitor's thread, the first-scan thread,
// the weather-station probe's thread, one identification thread per device a
// scan found (joined before the scan returns) and one slot-check thread per
// docking station. stopDiscovery() stops and joins all of them; the
// instruments' own pollers belong to the instruments (Device.h says how they
// end).
#include "Device/ConnectedDevices.h"
#include "Device/Device.h"
#include "Device/Dock.h"
#include "Device/UsbLibSec.h"
#include "Device/hotplug.h"
#include "Device/usbBackend.h"
#include "Device/usbScan.h"
#include "common/json.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorral {

// Probes for the weather station: a set-up station, or null when none was
// found. A failure is thrown.
using WeatherStationProbe = std::function<std::shared_ptr<disConnectable>()>;

// What the devices manager uses of its surroundings.
struct DevicesManagerEnvironment {
    // USB: libusb in the service, the simulator with --simulate. Required.
    std::shared_ptr<UsbBackend> backend;
    // Null: ConnectedDevices::instance().
    ConnectedDevices* registry = nullptr;
    // For every instrument and docking station (pauses, type table, ...);
    // the registry in it is set to the manager's.
    DockEnvironment devices;
    // The running system ("linux", "windows", "darwin", ...); empty: buildParams().system.
    std::string system;
    // The system's own name for the default scan's log line ("Darwin"); empty: uname.
    std::string osName;
    // Looks for the weather station (probeMeteo in the service); empty: no
    // station is ever looked for.
    WeatherStationProbe weatherStation;
    // The Windows USB access library; empty: loadLib().
    std::function<UsbLibSecPtr()> loadLibrary;
    // Told of every instrument once it is registered and started (the
    // program entry starts its automatic download there); empty: nobody.
    // Its end is told through devices.device.tornDown.
    std::function<void(const std::shared_ptr<Device>&)> started;
};

class DeviceCommunication {
public:
    // The devices one scan finds are registered in the order found, but none
    // waits longer than this for the ones before it to be identified.
    static constexpr std::chrono::seconds registrationOrderWait{2};

    // Construction, then _initialize(): monitoring starts, and the first scan
    // and the weather-station probe run on threads of their own, so that
    // neither the port search's pauses nor the station's set-up dialogue
    // hold up the start of the servers.
    explicit DeviceCommunication(DevicesManagerEnvironment environment);
    // stopDiscovery().
    ~DeviceCommunication();
    DeviceCommunication(const DeviceCommunication&) = delete;
    DeviceCommunication& operator=(const DeviceCommunication&) = delete;

    // The connected instruments, direct and docked, in registry order: a
    // list of its own. Other members (the weather station) are left out.
    std::vector<std::shared_ptr<Device>> kvDevices() const;

    // The registry members a request addresses (deviceSelection.h).
    std::vector<std::shared_ptr<disConnectable>> parse_devices(const Json& requestedDevices = Json::array());
    // Takes the member out of the registry and tears it down.
    void removedDevice(disConnectable& device);

    // A newly taken USB device: identified, then made a docking station
    // (kept in docks and started) or an instrument (addDevice). Any failure
    // (the device gone, no type, no serial in time) is logged "creating
    // device  <cause>" and the device's key is given back, so that the next
    // scan or arrival tries it again. A scan identifies the devices it
    // finds side by side (identificationRound.h); this call does one.
    void Device_Connected(UsbDevicePtr device, std::shared_ptr<EndPoint> ep, std::shared_ptr<EndPoint> ep_in);
    // Registers the instrument, starts it, then tells `started`.
    void addDevice(const std::shared_ptr<Device>& d);

    // One scan for the running system; returns when every device it found
    // is registered or given up.
    void update_usb_devices();
    void _update_usb_devices_linux();
    void _update_usb_devices_default();
    void _update_usb_devices_windows();

    // The hot-plug handlers, called on the monitor's thread.
    void _on_usb_connect(const std::string& device_id, const UsbAttributes& device_info);
    // `device`: the device object the removal was reported for, when the
    // event source knows it; only the instruments on that very device go.
    void _on_usb_disconnect(const std::string& device_id, const UsbAttributes& device_info,
                            const UsbDeviceIdentity& device = nullptr);
    void _usb_disconnectLinux(const std::string& device_id, const UsbDeviceIdentity& device = nullptr);
    void _usb_disconnectWindows(const std::string& device_id);
    void _usb_disconnectMacOS();

    // Windows: the USB access library, by its full path in the asset folder.
    UsbLibSecPtr loadLib();

    // The program's end: stops the monitor, waits for the first scan, stops
    // and joins every docking station's thread. After it no member joins the
    // registry through this manager. Safe to call twice.
    void stopDiscovery();
    // Waits for the first scan to end (tests).
    void waitForFirstScan();
    // Waits for the weather-station probe of the start to end.
    void waitForStationProbe();

    TakenUsbDevices& dev_nodes() { return dev_nodes_; }
    std::vector<std::shared_ptr<Dock>> docks() const;
    ConnectedDevices& connectedDevices() const { return *registry_; }
    HotplugMonitor* monitor() const { return monitor_.get(); }
    const std::string& system() const { return system_; }

private:
    void _initialize();
    // Looks for the weather station and registers a station that was found
    // and set up; `failure` is the log text before a failure's own text.
    void probeWeatherStation(const char* failure);
    // Every registered instrument whose link's USB device matches.
    std::vector<std::shared_ptr<Device>> instrumentsOn(const std::function<bool(const UsbDeviceRef&)>& matches) const;
    bool holdsWeatherStation() const;
    // Identifies the device and returns the step that registers it.
    std::function<void()> identify(const UsbDevicePtr& device, std::shared_ptr<EndPoint> ep,
                                   std::shared_ptr<EndPoint> ep_in);
    void identificationFailed(const UsbDevicePtr& device, const std::exception& error);
    // Runs a scan whose found devices are identified side by side.
    void scanAndIdentify(const std::function<void(const DeviceConnectedHandler&)>& scan);
    std::function<UsbLibSecPtr()> libraryLoader();

    DevicesManagerEnvironment environment_;
    ConnectedDevices* registry_;
    std::string system_;
    TakenUsbDevices dev_nodes_;

    // Drops the docking stations whose slot check has stopped (the station
    // went away) and joins their threads, so that replugged stations do not
    // pile up.
    void reapStoppedDocks();
    mutable std::mutex docksMutex_;
    std::vector<std::shared_ptr<Dock>> docks_;
    // Docking stations taken out of docks (Windows removal), joined at the end.
    std::vector<std::shared_ptr<Dock>> retiredDocks_;

    std::unique_ptr<HotplugMonitor> monitor_;
    std::mutex firstScanMutex_;
    std::thread firstScan_;
    // One station probe at a time (the start's and the hot-plug monitor's):
    // at most one station is registered.
    std::mutex stationMutex_;
    std::mutex stationProbeMutex_;
    std::thread stationProbe_;
};

// The process-wide devices manager, made by the program entry; throws
// std::logic_error while none is running.
DeviceCommunication& devices_manager();
void setDevicesManager(DeviceCommunication* manager);

}  // namespace quorral
