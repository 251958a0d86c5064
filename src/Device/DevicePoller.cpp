#include "Device/DevicePoller.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace quorral {

namespace {

struct RetiredPollers {
    std::mutex mutex;
    std::vector<std::thread> threads;
};

RetiredPollers& retiredPollers() {
    static RetiredPollers retired;
    return retired;
}

}  // namespace

void StopEvent::set() {
    {
        std::lock_guard guard(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

bool StopEvent::isSet() const {
    std::lock_guard guard(mutex_);
    return set_;
}

bool StopEvent::waitFor(std::chrono::nanoseconds duration) const {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, duration, [this] { return set_; });
}

PollTiming steadyPollTiming() {
    return {
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::nanoseconds duration, const StopEvent& stop) { stop.waitFor(duration); },
    };
}

PollerThread::~PollerThread() {
    std::lock_guard guard(threadMutex_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // The owner ends on the poller itself, which is past its body: the
        // next start or the shutdown joins it.
        auto& retired = retiredPollers();
        std::lock_guard retiredGuard(retired.mutex);
        retired.threads.push_back(std::move(thread_));
        return;
    }
    thread_.join();
}

void PollerThread::start(std::function<void()> body) {
    joinRetiredPollers();
    std::lock_guard guard(threadMutex_);
    if (started_.load()) throw std::logic_error("the poller was started before");
    thread_ = std::thread(std::move(body));
    id_.store(thread_.get_id());
    started_.store(true);
}

bool PollerThread::started() const { return started_.load(); }

bool PollerThread::onThisThread() const { return started_.load() && id_.load() == std::this_thread::get_id(); }

void PollerThread::join() {
    if (onThisThread()) return;
    std::lock_guard guard(threadMutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void joinRetiredPollers() {
    std::vector<std::thread> threads;
    {
        auto& retired = retiredPollers();
        std::lock_guard guard(retired.mutex);
        for (auto it = retired.threads.begin(); it != retired.threads.end();) {
            if (it->get_id() == std::this_thread::get_id()) {
                ++it;
            } else {
                threads.push_back(std::move(*it));
                it = retired.threads.erase(it);
            }
        }
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace quorral
