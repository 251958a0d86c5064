#pragma once
// One connected instrument: a sound level meter or vibration meter on USB,
// or docked in a slot of a docking station. It holds the instrument's
// identity, its logging link, its per-model command set and its one-second
// poller; every other part of the service talks to the instrument through
// its command set, connection().
//
// Life of an instrument: construction reads the serial and picks the
// command set; the devices manager registers it and calls startLoop(); the
// poller then reads the instrument once a second; disconnected() tears it
// down once, whoever calls it first (the poller on losing the instrument,
// the hot-plug removal, a docking station, the exit path).
//
// Threads. The poller keeps its instrument alive while it runs and ends
// within about a second after disconnected() or stopAndJoin(). Shutdown:
// disconnect every registry member, call stopAndJoin() on each instrument
// still held, then joinAllPollers() (DevicePoller.h).
#include "Device/ConnectedDevices.h"
#include "Device/ConnectionInterface.h"
#include "Device/DeviceInfo.h"
#include "Device/DevicePoller.h"
#include "Device/DeviceStatus.h"
#include "Device/LogEnabler.h"
#include "Device/LoggingConnection.h"
#include "Device/PelloraLink.h"
#include "Device/connectionHelper.h"
#include "Device/disConnectable.h"
#include "Device/pause.h"
#include "common/json.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorral {

class Device;

// What an instrument uses of its surroundings. Every member may be left
// empty for the service's own.
struct DeviceEnvironment {
    // The command set's waits and the 2 s wait of writeSetup; empty: sleep.
    Pause pause;
    // Null: ConnectedDevices::instance().
    ConnectedDevices* registry = nullptr;
    // Null: the asset table, deviceTypeMap().
    const Json* typeMap = nullptr;
    // Empty members: steadyPollTiming().
    PollTiming timing;
    // The setting "pellora"; empty: config().get("pellora", true).
    std::function<bool()> pelloraSetting;
    // Makes and starts the cloud link of an instrument (its command set,
    // serial and type); may give none. Empty: no cloud link (the program
    // entry sets pellora's startPelloraConnection).
    std::function<std::shared_ptr<PelloraLink>(const std::shared_ptr<connectionHelper>&, const std::string&,
                                               const std::string&)>
        makePelloraLink;
    // Told once, after the teardown, that the instrument has gone (the
    // devices manager ends its automatic download there); empty: nobody.
    std::function<void(Device&)> tornDown;
};

// The outcome of Device::writeSetup.
enum class SetupWriteResult {
    Incompatible,  // the setup was made for another type; nothing was sent
    Written,       // the upload reached the instrument
    Failed,        // the upload failed (logged by the command set); the measurement stays stopped
};

class Device : public disConnectable, public std::enable_shared_from_this<Device> {
public:
    // Reads the serial ("#1,N?;" at least three times: through a temporary
    // generic command set, in the serial loop, and by the per-model command
    // set) and leaves a placeholder reading for it in the recent-values
    // store. Blocks until the instrument has given its serial; throws
    // Disconnected when the instrument goes while this runs, and
    // SerialNotGiven when a SerialWait of the calling thread runs out. Make it with
    // std::make_shared: startLoop() needs the shared owner.
    Device(std::shared_ptr<ConnectionInterface> connectionInterface, std::string type = "",
           std::string subType = "1", bool connectPellora = false, DeviceEnvironment environment = {});
    ~Device() override;

    // Marks the instrument connected in the recent-values store (on every
    // call); the first call also starts the cloud link (when pelloraWanted),
    // the measurement ("#1,S1;") and the poller. Disconnected from the start command goes to the caller.
    void startLoop();

    // Whether this instrument gets a cloud link: the setting "pellora" is
    // on, the instrument may have one, and its type is none of 458, 624,
    // 568 and 627.
    bool pelloraWanted() const;

    // Tears the instrument down once: later and concurrent calls return at
    // once. Stores the disconnected reading, stops the poller (without
    // waiting for it), closes the cloud link and leaves the registry.
    // Sends nothing to the instrument.
    void disconnected() override;

    // Stops the poller without a teardown and waits for it to end (not
    // when called on the poller itself). For the program's shutdown.
    void stopAndJoin();

    // "type: <type> serial: <serial>".
    std::string text() const;

    // Equality by serial: with another instrument, with the serial as text,
    // and with a whole number (the serial read as a decimal whole number;
    // a serial that is not one throws ConversionError).
    bool sameMember(const disConnectable& other) const override;
    bool equalsSerial(std::string_view serial) const override;
    bool equalsSerial(long long serial) const override;

    // ---- Status and setup write (DeviceStatus.cpp) ----------------------

    // The status record, the twelve keys in order: "serial", "type"
    // (display name), "deviceName", "firmware", "battery", "memorySize"
    // (MB, one decimal), "memoryFree" (percent), "measurementStatus",
    // "measurementType", "intPeriod" (seconds), "pellora", "status". Memory
    // size, firmware and name are asked once and kept. Throws when a value
    // it must compute with is missing or malformed (memory size, free
    // memory, spectrum type, integration period).
    DeviceStatus get_device_status();
    // Whether the setup file (header included) was made for this type: the
    // 16-bit number at offsets 64 and 65 against the type text. Throws
    // std::out_of_range for a file shorter than 66 bytes.
    bool checkSetupCompatibility(std::string_view setupBytes);
    // A compatible setup: stops the measurement ("#1,S0;"), waits 2 s and
    // uploads it. The measurement is not started again.
    SetupWriteResult writeSetup(std::string_view setupBytes, bool overWrite);

    // ---- Poller ---------------------------------------------------------

    // The poller's body: one poll per one-second slot on the monotonic
    // clock until the stop event is set; one empty history entry for every
    // begun second a poll overran.
    void Device_Default_Loop();
    // One poll: every query, one reading on the recent-values queue. When
    // the instrument does not answer the status query the poll has failed:
    // no further query, the latest record is marked disconnected (status
    // "disconnected", no values) and the second gets an empty entry.
    void Device_loop_step();

    // ---- Fields ---------------------------------------------------------

    const std::shared_ptr<connectionHelper>& connection() const { return connection_; }
    const std::shared_ptr<LoggingConnection>& connectionInterface() const { return connectionInterface_; }
    const std::string& serial() const { return serial_; }
    const std::string& type() const { return type_; }
    const std::string& subtype() const { return subtype_; }
    const DeviceInfo& info() const { return *info_; }
    bool shouldConnectPellora() const { return shouldConnectPellora_; }
    bool loopStarted() const { return loopStarted_.load(); }
    std::shared_ptr<PelloraLink> pelloraConnection() const;

private:
    ConnectedDevices& registry() const;
    // Makes and keeps the cloud link; a failure is logged, the instrument
    // goes on without one.
    void startPelloraLink();
    // The poller met Disconnected: the teardown, and the poller ends even
    // when the teardown fails.
    void tearDownFromLoop();
    void logLoopError(std::string_view text);
    void pollFailed();

    DeviceEnvironment environment_;
    std::shared_ptr<connectionHelper> connection_;
    std::string type_;
    std::string serial_;
    StopEvent destroyEvent_;
    std::string subtype_;
    std::shared_ptr<DeviceInfo> info_;
    std::shared_ptr<LoggingConnection> connectionInterface_;
    bool shouldConnectPellora_ = false;
    std::atomic<bool> loopStarted_{false};

    mutable std::mutex pelloraMutex_;
    std::shared_ptr<PelloraLink> pelloraConnection_;

    // The status record's cache of slow-changing facts.
    std::mutex cacheMutex_;
    std::optional<long long> memorySize_;
    std::optional<std::string> firmware_;
    std::optional<std::string> deviceName_;

    // Last, so that it is joined before anything else goes.
    PollerThread loopThread_;
};

bool operator==(const Device& a, const Device& b);
bool operator==(const Device& device, std::string_view serial);
bool operator==(const Device& device, long long serial);

}  // namespace quorral
