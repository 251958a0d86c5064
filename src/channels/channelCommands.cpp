#include "channels/channelCommands.h"

#include "common/threadName.h"
#include "logger.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace quorral {

ChannelCommands::ChannelCommands(std::size_t maxThreads, std::string threadName, std::chrono::milliseconds handOff,
                                 std::chrono::milliseconds idleLifetime)
    : maxThreads_(std::max<std::size_t>(maxThreads, 1)),
      threadName_(std::move(threadName)),
      handOff_(handOff),
      idleLifetime_(idleLifetime) {}

ChannelCommands::~ChannelCommands() { stop(); }

void ChannelCommands::start() {
    std::lock_guard lock(mutex_);
    if (!spawn()) throw std::runtime_error("No thread could be started for the channels' commands");
}

bool ChannelCommands::spawn() {
    try {
        const auto self = workers_.emplace(workers_.end());
        try {
            self->thread = std::thread([this, self] { work(self); });
        } catch (...) {
            workers_.erase(self);
            throw;
        }
    } catch (const std::exception& e) {
        logger().error("Error starting a thread for the channels' commands", e.what());
        return false;
    }
    ++alive_;
    return true;
}

void ChannelCommands::run(const std::string& channel, Command command) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;  // the command goes with its function object
        const auto [lane, fresh] = lanes_.try_emplace(channel);
        if (!fresh) {
            lane->second.push_back(std::move(command));
            return;
        }
        // A waiting thread is woken when it can take the command now, or to
        // watch the command that runs; one that watches already wakes in time.
        wake = queue_.empty() || !heldUpAt(Clock::now());
        queue_.push_back({channel, std::move(command)});
        if (idle_ == 0 && alive_ < maxThreads_) spawn();
    }
    if (wake) changed_.notify_one();
}

std::optional<ChannelCommands::Clock::time_point> ChannelCommands::heldUpAt(Clock::time_point now) const {
    std::optional<Clock::time_point> earliest;
    for (const Worker& worker : workers_) {
        if (!worker.since) continue;
        const auto at = *worker.since + handOff_;
        if (at > now && (!earliest || at < *earliest)) earliest = at;
    }
    return earliest;
}

void ChannelCommands::work(Workers::iterator self) {
    nameThisThread(threadName_);
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        const auto now = Clock::now();
        // A command waits, and none runs that will be done soon: take it.
        if (!queue_.empty() && !heldUpAt(now)) {
            Waiting next = std::move(queue_.front());
            queue_.pop_front();
            self->since = now;
            // Another thread stands by, should this command be held up, and
            // watches it while more wait.
            if (idle_ == 0 && alive_ < maxThreads_) spawn();
            if (!queue_.empty()) changed_.notify_one();
            lock.unlock();
            drain(*self, next.channel, std::move(next.command));
            next.command = nullptr;
            lock.lock();
            self->since.reset();
            continue;
        }
        ++idle_;
        bool idleTooLong = false;
        if (!queue_.empty()) {
            // Until the command that runs counts as held up.
            changed_.wait_until(lock, *heldUpAt(now));
        } else {
            idleTooLong = changed_.wait_for(lock, idleLifetime_) == std::cv_status::timeout;
        }
        --idle_;
        // One that waits is enough.
        if (idleTooLong && queue_.empty() && idle_ > 0) break;
    }
    // The threads that ended before are joined here, this one by the next
    // to end or by stop().
    Workers ended;
    for (const auto worker : finished_) ended.splice(ended.end(), workers_, worker);
    finished_.clear();
    finished_.push_back(self);
    --alive_;
    changed_.notify_all();
    lock.unlock();
    for (auto& worker : ended) worker.thread.join();
}

void ChannelCommands::drain(Worker& self, const std::string& channel, Command first) {
    Command command = std::move(first);
    while (command) {
        try {
            command();
        } catch (const std::exception& e) {
            logger().error("Error in channel command", e.what());
        } catch (...) {
            logger().error("Error in channel command", "unknown failure");
        }
        // What the command held goes before the next one starts.
        command = nullptr;
        std::lock_guard lock(mutex_);
        const auto lane = lanes_.find(channel);
        if (stopped_ || lane == lanes_.end()) return;
        if (lane->second.empty()) {
            lanes_.erase(lane);
            return;
        }
        command = std::move(lane->second.front());
        lane->second.pop_front();
        self.since = Clock::now();
    }
}

void ChannelCommands::joinFinished(std::unique_lock<std::mutex>& lock) {
    while (!finished_.empty()) {
        Workers done;
        for (const auto worker : finished_) done.splice(done.end(), workers_, worker);
        finished_.clear();
        lock.unlock();
        for (auto& worker : done) worker.thread.join();
        done.clear();
        lock.lock();
    }
}

void ChannelCommands::stop() {
    std::deque<Waiting> queued;
    std::map<std::string, std::deque<Command>> lanes;
    std::unique_lock lock(mutex_);
    stopped_ = true;
    queued.swap(queue_);
    lanes.swap(lanes_);
    changed_.notify_all();
    // Released outside the lock: what a command holds may reach back here.
    lock.unlock();
    queued.clear();
    lanes.clear();
    lock.lock();
    for (;;) {
        joinFinished(lock);
        if (workers_.empty()) return;
        changed_.wait(lock, [this] { return !finished_.empty(); });
    }
}

std::size_t ChannelCommands::threadCount() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

}  // namespace quorral
