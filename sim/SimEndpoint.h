#pragma once
// The EndPoint of a simulated USB device. Writes go to the device in the
// pieces the host sends and are put back together into commands; replies
// come back as packets of at most 64 bytes, with a zero-length packet where
// the link profile says, and at the pace of the profile. Faults, unplugging
// and re-plugging can be set from any thread at any time, and every command
// and reply is recorded.
//
// Like the libusb endpoint, a read with nothing to deliver fails with
// UsbError(LIBUSB_ERROR_TIMEOUT) once its time-out has passed on the
// simulator's clock, and every write and read of an unplugged device fails
// with Disconnected. The host side uses it one transfer at a time, as its
// link guarantees; the control calls may come from other threads.
#include "Device/EndPoint.h"
#include "Device/usbBackend.h"
#include "SimClock.h"
#include "SimCommandReader.h"
#include "SimDevice.h"
#include "SimFaults.h"
#include "SimLinkProfile.h"
#include "SimTraffic.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>

namespace quorral::sim {

class SimEndpoint : public EndPoint {
public:
    static constexpr std::size_t kPacketSize = 64;

    SimEndpoint(std::shared_ptr<SimDevice> device, std::shared_ptr<SimClock> clock,
                SimLinkProfile profile = SimLinkProfile::none());

    void write(std::string_view data, int timeout) override;
    Bytes read(int size, int timeout) override;
    std::optional<int> get_buffer_size() const override;

    // The endpoint as one plugging in of the device has it, the way a USB
    // system's device handle is: once that plug session has ended, every
    // write and read of the view fails with Disconnected, also after the
    // device is plugged in again (a host that opened it anew has a view of
    // the new session).
    static std::shared_ptr<EndPoint> sessionView(std::shared_ptr<SimEndpoint> endpoint, UsbDeviceIdentity session);

    // The device leaves the bus: what it had queued is lost, and every later
    // write and read fails with Disconnected, also a read waiting now.
    void unplug();
    // The device is back, with an empty queue and its state kept.
    void replug();
    bool plugged() const;
    // Called with false when the device goes (by unplug() or by a fault) and
    // with true when it is back; on the thread that caused it, after the
    // endpoint has released its lock. The stand-in for a hot-plug event source;
    // as the caller may be the host's own reading thread, a listener hands the
    // event on rather than waiting for that thread. `session` is the plug
    // session that ended or began (see plugSession()).
    using PlugListener = std::function<void(bool plugged, const UsbDeviceIdentity& session)>;
    void setPlugListener(PlugListener listener);
    // What stands for the device from one plugging in to its unplugging, as
    // a USB system gives a new device object for every plugging in: a new
    // object after every replug().
    UsbDeviceIdentity plugSession() const;

    void setProfile(SimLinkProfile profile);
    SimLinkProfile profile() const;

    SimFaults& faults() { return faults_; }
    SimTraffic& traffic() { return traffic_; }
    const std::shared_ptr<SimDevice>& device() const { return device_; }
    const std::shared_ptr<SimClock>& clock() const { return clock_; }

    // Packets queued and not read yet (zero-length ones included).
    std::size_t pendingPackets() const;

private:
    struct Packet {
        Bytes data;
        SimTime readyAt{0};                  // its reply is ready from then on
        std::optional<SimTime> availableAt;  // its transfer is complete then, once scheduled
        bool unplug = false;                 // the device goes here instead
    };

    // The transfers of one session (any, for a null one).
    void writeIn(const UsbDeviceIdentity& session, std::string_view data);
    Bytes readIn(const UsbDeviceIdentity& session, int timeout);
    bool liveLocked(const UsbDeviceIdentity& session) const { return plugged_ && (!session || session == session_); }
    class SessionView;

    void process(const SimCommand& command);
    void enqueue(SimReply&& reply, const std::optional<SimFaultRule>& fault, SimTime now);
    void unplugLocked();
    void notifyPlug(bool plugged, const UsbDeviceIdentity& session);

    std::shared_ptr<SimDevice> device_;
    std::shared_ptr<SimClock> clock_;
    SimFaults faults_;
    SimTraffic traffic_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    SimLinkProfile profile_;
    SimCommandReader reader_;
    std::vector<SimCommand> completed_;  // the commands of the piece being written
    std::deque<Packet> queue_;
    std::optional<SimTime> lastDelivered_;
    std::uint64_t queueVersion_ = 0;
    bool plugged_ = true;
    UsbDeviceIdentity session_ = std::make_shared<const int>(0);

    std::mutex listenerMutex_;
    PlugListener listener_;
};

}  // namespace quorral::sim
