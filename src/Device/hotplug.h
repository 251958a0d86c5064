#pragma once
// The USB hot-plug monitor: takes the events of a source (libusb's hot-plug
// callbacks, periodic rescans, the simulator) and hands them, one after the
// other and in the order reported, to the arrival and removal handlers on a
// thread of its own. A handler may take long (a rescan identifies new
// instruments); later events wait for it. A failure that leaves a handler is
// logged and monitoring goes on.
#include "Device/usbBackend.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorral {

class HotplugMonitor {
public:
    using Handler = std::function<void(const UsbEvent& event)>;

    // Takes the devices attached now as known (the source's doing).
    explicit HotplugMonitor(std::unique_ptr<UsbEventSource> source);
    // Stops and joins (see stop()).
    ~HotplugMonitor();
    HotplugMonitor(const HotplugMonitor&) = delete;
    HotplugMonitor& operator=(const HotplugMonitor&) = delete;

    // Starts the monitor's thread and the source. Throws std::logic_error
    // when started twice.
    void start(Handler onConnect, Handler onDisconnect);
    // Stops the source, drops the events not handled yet, lets a running
    // handler finish and joins the thread. Safe to call twice; from a handler
    // itself it only asks the thread to end.
    void stop();
    bool running() const;

private:
    void run();

    std::unique_ptr<UsbEventSource> source_;
    Handler onConnect_;
    Handler onDisconnect_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<UsbEvent> queue_;
    bool stopping_ = false;
    bool started_ = false;

    std::mutex threadMutex_;
    std::thread thread_;
};

}  // namespace quorral
