/*
 * Passes USB events from a source to the arrival and removal handlers through a locked queue that
 * one worker thread empties. start() may be called once; stop() silences the source, discards the
 * queue and joins the worker. An event runs only after its notBefore time, and since the queue is
 * taken strictly from the front, a delayed event holds back those behind it.
 */
#include "Device/hotplug.h"

#include "common/threadName.h"
#include "logger.h"

#include <stdexcept>

namespace quorral {

HotplugMonitor::HotplugMonitor(std::unique_ptr<UsbEventSource> source) : source_(std::move(source)) {
    if (!source_) throw std::invalid_argument("the hot-plug monitor needs an event source");
}

HotplugMonitor::~HotplugMonitor() { stop(); }

void HotplugMonitor::start(Handler onConnect, Handler onDisconnect) {
    {
        std::lock_guard guard(mutex_);
        if (started_) throw std::logic_error("the hot-plug monitor was started before");
        started_ = true;
        onConnect_ = std::move(onConnect);
        onDisconnect_ = std::move(onDisconnect);
    }
    {
        // The worker starts before the source, so it is there for the first event; threadMutex_
        // keeps stop() from joining thread_ while it is being assigned.
        std::lock_guard guard(threadMutex_);
        thread_ = std::thread([this] {
            nameThisThread("usb-monitor");
            run();
        });
    }
    source_->start([this](UsbEvent event) {
        {
            std::lock_guard guard(mutex_);
            if (stopping_) return;
            queue_.push_back(std::move(event));
        }
        changed_.notify_all();
    });
}

void HotplugMonitor::stop() {
    source_->stop();
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    std::lock_guard guard(threadMutex_);
    // A handler that calls stop() runs on this very thread, which cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool HotplugMonitor::running() const {
    std::lock_guard guard(mutex_);
    return started_ && !stopping_;
}

void HotplugMonitor::run() {
    for (;;) {
        UsbEvent event;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (stopping_) return;
                if (!queue_.empty()) {
                    const auto due = queue_.front().notBefore;
                    if (due <= std::chrono::steady_clock::now()) break;
                    changed_.wait_until(lock, due);
                } else {
                    changed_.wait(lock);
                }
            }
            // The event leaves the queue before the lock is dropped, so the source can queue more
            // while a handler runs long.
            event = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            const Handler& handler = event.arrived ? onConnect_ : onDisconnect_;
            if (handler) handler(event);
        } catch (const std::exception& e) {
            logger().error("USB hot-plug handler failed for " + event.device_id + ":", e.what());
        } catch (...) {
            logger().error("USB hot-plug handler failed for " + event.device_id);
        }
    }
}

}  // namespace quorral
