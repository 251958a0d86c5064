#pragma once
// One docking station on USB: a device with slots, each of which may hold an
// instrument. A thread of its own asks the station every `period` seconds
// which instruments are docked ("#@0,7,UL;"), makes an instrument (over a
// dockedConnection) for each newly listed serial and hands it to
// newDevicehandler, and hands the instruments that left their slot to
// removedDeviceHandler. The station itself is never a registry member.
#include "Device/ConnectedDevices.h"
#include "Device/Device.h"
#include "Device/DevicePoller.h"
#include "Device/LoggingConnection.h"
#include "Device/dockedConnection.h"
#include "Device/disConnectable.h"

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quorral {

// What a docking station uses of its surroundings; every member may be left empty.
struct DockEnvironment {
    // For the docked instruments; its registry is also the one the station
    // looks serials up in, and its pause serves identification.
    DeviceEnvironment device;
    // For the docked links.
    DockedLinkEnvironment link;
};

class Dock : public disConnectable {
public:
    using Handler = std::function<void(const std::shared_ptr<Device>&)>;

    // Asks the station's serial on `inter` itself ("#1,N?;"); a failure is
    // logged "getting dock serial" and the serial "-1" is used, except
    // Disconnected: a station that went while it was identified is no
    // station, and the constructor fails with it. Then wraps the link in a
    // traffic-logging link with log type "Dock". The pauses of the docked
    // links and of identifying docked instruments that the environment
    // leaves empty end early once the station stops.
    Dock(std::shared_ptr<ConnectionInterface> inter, int period, DockEnvironment environment = {});
    // Stops and joins the slot-check thread.
    ~Dock() override;

    // Starts the slot-check thread. Once only.
    void startPeriodicDock();

    // Sets stopDockEvent, disconnects every docked instrument, logs "Dock
    // disconnected". The thread ends after its current pass (whose pauses
    // are cut short; no further instrument is identified) and one more pause.
    void disconnected() override;

    // For the program's end: stops the slot check at once (the pause is cut
    // short) and joins the thread. Docked instruments are left to the caller.
    void stopAndJoin();

    // One pass of the slot check: the slot question, then checkForNew and
    // checkForRemove. Disconnected leads to disconnected(); any other failure
    // is logged "Dock periodic <failure>".
    void checkOnce();
    void checkForNew(const std::vector<std::string>& serials);
    void checkForRemove(const std::vector<std::string>& serials);

    const std::string& serial() const { return serial_; }
    const std::shared_ptr<LoggingConnection>& inter() const { return inter_; }
    int period() const { return period_; }
    std::vector<std::shared_ptr<Device>> dockedDevices() const;
    bool stopped() const { return stopDockEvent_.isSet(); }

    Handler newDevicehandler;
    Handler removedDeviceHandler;

private:
    void _periodicDockCheck();
    ConnectedDevices& registry() const;

    std::string serial_;
    std::shared_ptr<LoggingConnection> inter_;
    int period_;
    DockEnvironment environment_;
    mutable std::mutex devicesMutex_;
    std::vector<std::shared_ptr<Device>> dockedDevices_;
    StopEvent stopDockEvent_;
    // Stopped with stopDockEvent_: ends the waits of the docked links (which
    // may outlive the station) and of identification.
    std::stop_source stopping_;
    // Set at the program's end: cuts the pause between passes short.
    StopEvent shutdown_;
    std::mutex threadMutex_;
    // "dock <serial>". Its owner (the devices manager) holds the station and
    // joins the thread from outside; the thread holds no owner of it.
    std::jthread t_;
};

// The docked serials of a slot answer "#7,UL,<f1>,<f2>,...;": the fields
// between its sixth and its last character without those that are "0";
// none when the answer does not begin with "#7,UL".
std::optional<std::vector<std::string>> dockedSerials(std::string_view answer);

}  // namespace quorral
