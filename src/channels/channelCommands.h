#pragma once
// The threads that run the channels' periodic commands beside a broker's
// loop, so that a command that waits (on an instrument, the update server, a
// file listing) holds up its own channel only. The commands of one channel
// run one at a time, in the order they were handed in, all on one thread
// until none is left; the commands of different channels run side by side,
// on threads started as they are needed, up to the bound (beyond it a
// channel waits for a thread to come free). A thread that has had nothing to
// do for a minute ends, unless it is the last one.
//
// Safe to call from any thread.
#include "UserInterface/connectionThreads.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quorral {

class ChannelCommands {
public:
    using Command = std::function<void()>;
    static constexpr std::chrono::seconds idleLifetime{60};

    // The threads are named `threadName` (at most 15 characters).
    ChannelCommands(std::size_t maxThreads, std::string threadName);
    // stop().
    ~ChannelCommands();
    ChannelCommands(const ChannelCommands&) = delete;
    ChannelCommands& operator=(const ChannelCommands&) = delete;

    // Starts the first thread. Throws when it cannot be started.
    void start();

    // Runs `command` once the channel's earlier commands are done. A
    // command that throws is logged. Dropped unrun after stop().
    void run(const std::string& channel, Command command);

    // Drops the commands that wait, waits for those running to end, and
    // joins every thread. Safe to call twice; not on one of its threads.
    void stop();

    std::size_t threadCount() const { return threads_.threadCount(); }

private:
    // Runs the channel's commands, `first` and those handed in meanwhile,
    // until none is left.
    void drain(const std::string& channel, Command first);

    std::mutex mutex_;
    // The channels with a command running, and what waits behind it.
    std::map<std::string, std::deque<Command>> busy_;
    bool stopped_ = false;
    ConnectionThreads threads_;
};

}  // namespace quorral
