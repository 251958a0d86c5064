#pragma once
// The link over one USB device's OUT and IN endpoint objects. One exchange
// (or one multi-step unit) at a time: the link's mutex is held from
// begin_transaction to end_transaction, by one thread, and is not re-entrant.
// The link goes to its users in the order they asked for it, so that one
// that runs exchange after exchange (a flood of cloud commands, a long
// download) lets the poller and requests in between two of its exchanges.
#include "Device/ConnectionInterface.h"
#include "Device/EndPoint.h"
#include "common/fifoMutex.h"

#include <atomic>
#include <memory>
#include <thread>

namespace quorral {

class UsbConnection : public ConnectionInterface {
public:
    static constexpr int defaultUsbTimeout = 4000;
    // Packet size of a full-speed bulk endpoint: the size of every read, and
    // of the pieces of a command when the OUT endpoint reports no size.
    static constexpr int packetSize = 64;
    static constexpr int drainTimeout = 1000;
    // Pause in end_transaction before the link is given back.
    static constexpr int pauseAfterTransactionMs = 4;

    // Keeps the device and both endpoint objects, then drains whatever the
    // device still has queued. Throws std::invalid_argument when an
    // endpoint object is missing.
    UsbConnection(UsbDevicePtr dev, std::shared_ptr<EndPoint> ep, std::shared_ptr<EndPoint> ep_in);

    UsbDevicePtr dev() const override { return dev_; }
    // The OUT endpoint's own buffer size, or 64 when it reports none.
    int get_ep_buffer_size() const;

    // Waits as long as it takes, behind those that asked before. Taking the
    // link again in the thread that holds it is a programming error and
    // throws std::logic_error.
    void begin_transaction() override;
    // Waits 4 ms, then gives the link back. Throws std::logic_error when
    // the calling thread does not hold the link.
    void end_transaction() override;

    // Sends the command in pieces of get_ep_buffer_size() bytes, each with
    // the endpoint's own time-out (timeout and add_to_Log are not used).
    // Only from the thread that holds the link; otherwise the error line and
    // error "write without begin_transaction".
    void write(std::string_view command, int timeout = defaultUsbTimeout, bool add_to_Log = true) override;
    // One packet of up to 64 bytes. Only from the thread that holds the
    // link; otherwise the error line and error "read without begin_transaction".
    Bytes read(int timeout = 1000) override;

    // Reads with 1000 ms until a read returns nothing or fails; every
    // failure (Disconnected too) only ends the draining.
    void clear_queue() override;

private:
    bool heldByThisThread() const;

    UsbDevicePtr dev_;
    std::shared_ptr<EndPoint> ep_;
    std::shared_ptr<EndPoint> ep_in_;
    FifoMutex usb_mutex_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace quorral
