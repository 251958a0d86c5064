#pragma once
// The link to one instrument or docking station and the command exchange on
// it: write one command, gather the reply from the packets, check its head.
#include "Device/EndPoint.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quorral {

// The USB device under a link, as the devices manager knows it. The link
// only carries it: the manager compares `identity` (or, where there is none,
// `address`) to find the instruments of a removed device, and keeps whatever object it needs for the device (the
// open libusb handle, the Windows library's device object) in `device`.
// What stands for one USB device from its plugging in to its removal (the
// USB system's own device object): compared by address, it tells a device
// plugged in again at the same place from the one that was there before.
using UsbDeviceIdentity = std::shared_ptr<const void>;

struct UsbDeviceRef {
    int address = 0;  // USB bus address; on Windows the library's device number
    std::shared_ptr<void> device;
    int bus = 0;  // USB bus number; 0 where the system has none (Windows)
    // Null where the system gives no device object (Windows).
    UsbDeviceIdentity identity;
};
using UsbDevicePtr = std::shared_ptr<const UsbDeviceRef>;

// An error of the exchange that carries the error that caused it
// ("reading single" carrying "checkResponse failed", ...).
class LinkError : public std::runtime_error {
public:
    LinkError(const std::string& message, const std::string& cause)
        : std::runtime_error(cause.empty() ? message : message + ": " + cause), message_(message), cause_(cause) {}
    const std::string& message() const { return message_; }
    const std::string& cause() const { return cause_; }

private:
    std::string message_;
    std::string cause_;
};

class ConnectionInterface {
public:
    // Throws std::invalid_argument("bufferSize must be positive").
    explicit ConnectionInterface(int defaultTimeout = 1000, int bufferSize = 64);
    virtual ~ConnectionInterface() = default;
    ConnectionInterface(const ConnectionInterface&) = delete;
    ConnectionInterface& operator=(const ConnectionInterface&) = delete;

    virtual int defaultTimeout() const { return defaultTimeout_; }
    virtual int bufferSize() const { return bufferSize_; }
    // The USB device the link runs over; null for a link that has none.
    virtual UsbDevicePtr dev() const { return nullptr; }

    // Raw transfer, only while the calling thread holds the link.
    virtual void write(std::string_view command, int timeout, bool add_to_Log = true) = 0;
    virtual Bytes read(int timeout) = 0;

    // Takes the link for one exchange (blocking, not re-entrant) and gives it back.
    virtual void begin_transaction() = 0;
    virtual void end_transaction() = 0;

    // One whole exchange: the reply bytes. Failures of the link pass on
    // unchanged (Disconnected keeps its kind); two empty reads before the
    // first byte fail with "no readsingle data". The link is given back in
    // every case.
    virtual Bytes read_single(std::string_view command, bool add_to_Log = true, int timeout = 5000);
    // True when the first two characters of command and response are equal
    // (fewer when either is shorter): only "#" and the group code count.
    bool checkResponse(std::string_view command, std::string_view response) const;
    // One exchange whose reply must be UTF-8 and repeat the command's "#" and
    // group code; the whole reply text is returned. Failures of read_single
    // pass on unchanged. A reply that is not UTF-8, or whose head differs,
    // drains the queue (twice for a differing head) and fails with
    // LinkError "reading single" carrying the cause.
    virtual std::string read_singleStr(std::string_view command, bool add_to_Log = true, int timeout = 5000);

    // Reads and drops whatever the instrument still has queued; takes the link itself.
    virtual void clear_queue() = 0;

private:
    int defaultTimeout_;
    int bufferSize_;
};

// Holds a link for one exchange: begin_transaction when made (a failure
// there leaves nothing held), end_transaction when it goes, however the
// exchange ends. finish() gives the link back at once and lets a failure of
// end_transaction reach the caller; the destructor, which runs when the
// exchange failed, keeps the exchange's own failure and drops that one.
class LinkTransaction {
public:
    explicit LinkTransaction(ConnectionInterface& link) : link_(&link) { link_->begin_transaction(); }
    ~LinkTransaction() {
        if (!link_) return;
        try {
            link_->end_transaction();
        } catch (...) {
            // The failure of the exchange is the one that goes on.
        }
    }
    LinkTransaction(const LinkTransaction&) = delete;
    LinkTransaction& operator=(const LinkTransaction&) = delete;

    void finish() {
        auto* link = std::exchange(link_, nullptr);
        if (link) link->end_transaction();
    }

private:
    ConnectionInterface* link_;
};

}  // namespace quorral
