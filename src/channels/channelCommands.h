#pragma once
// The threads that run the channels' periodic commands beside a broker's
// loop, so that a command that waits (on an instrument, the update server, a
// file listing) holds up its own channel only.
//
// The commands of one channel run one at a time, in the order they were
// handed in. The commands of all channels run one after another on one
// thread, as the loop did them, so that their replies reach the loop spread
// out as they are made (a burst of them would overrun a slow receiver's
// bounds, such as the MQTT client's queue). A command that has run for
// `handOff` counts as held up: the next waiting command then goes to another
// thread, and so on, up to the bound of threads (beyond it, a command waits
// for one to come free). One thread stands by for that while any runs; a
// thread that has had nothing to do for the idle lifetime ends, unless it is
// the last one.
//
// Safe to call from any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorral {

class ChannelCommands {
public:
    using Command = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    // The threads are named `threadName` (at most 15 characters).
    ChannelCommands(std::size_t maxThreads, std::string threadName,
                    std::chrono::milliseconds handOff = std::chrono::milliseconds(20),
                    std::chrono::milliseconds idleLifetime = std::chrono::seconds(60));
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

    // Threads alive at the moment, running a command or waiting.
    std::size_t threadCount() const;

private:
    struct Worker {
        std::thread thread;
        // When the command it runs began; none while it waits.
        std::optional<Clock::time_point> since;
    };
    using Workers = std::list<Worker>;
    struct Waiting {
        std::string channel;
        Command command;
    };

    void work(Workers::iterator self);
    // Runs the channel's commands, `first` and those handed in meanwhile,
    // until none is left.
    void drain(Worker& self, const std::string& channel, Command first);
    // The moment a command running now counts as held up, the earliest of
    // them; none when no command runs that is not held up already. Lock held.
    std::optional<Clock::time_point> heldUpAt(Clock::time_point now) const;
    // Starts a thread, lock held; false (logged) when none can be started.
    bool spawn();
    // Joins the threads that ended; the lock is let go meanwhile.
    void joinFinished(std::unique_lock<std::mutex>& lock);

    const std::size_t maxThreads_;
    const std::string threadName_;
    const std::chrono::milliseconds handOff_;
    const std::chrono::milliseconds idleLifetime_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // The first waiting command of each channel that has none running.
    std::deque<Waiting> queue_;
    // The channels with a command waiting in the queue or running, and the
    // commands that wait behind it.
    std::map<std::string, std::deque<Command>> lanes_;
    Workers workers_;
    // Ended, not joined yet.
    std::list<Workers::iterator> finished_;
    std::size_t alive_ = 0;
    std::size_t idle_ = 0;
    bool stopped_ = false;
};

}  // namespace quorral
