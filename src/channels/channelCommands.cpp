#include "channels/channelCommands.h"

#include "logger.h"

#include <exception>
#include <utility>

namespace quorral {

ChannelCommands::ChannelCommands(std::size_t maxThreads, std::string threadName)
    : threads_(maxThreads, idleLifetime, std::move(threadName)) {}

ChannelCommands::~ChannelCommands() { stop(); }

void ChannelCommands::start() { threads_.start(); }

void ChannelCommands::run(const std::string& channel, Command command) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        const auto [lane, idle] = busy_.try_emplace(channel);
        if (!idle) {
            lane->second.push_back(std::move(command));
            return;
        }
    }
    threads_.submit([this, channel, command = std::move(command)]() mutable { drain(channel, std::move(command)); });
}

void ChannelCommands::drain(const std::string& channel, Command first) {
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
        const auto lane = busy_.find(channel);
        if (lane == busy_.end()) return;  // dropped by stop()
        if (lane->second.empty()) {
            busy_.erase(lane);
            return;
        }
        command = std::move(lane->second.front());
        lane->second.pop_front();
    }
}

void ChannelCommands::stop() {
    std::map<std::string, std::deque<Command>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(busy_);
    }
    // Released outside the lock: what a command holds may reach back here.
    dropped.clear();
    threads_.stop();
}

}  // namespace quorral
