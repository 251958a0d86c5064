#pragma once
// Runs the periodic commands of named channels. A channel's definition (its
// ChannelConfig) is an object whose "Requests" lists client commands, each
// with an optional "Interval" in ms; every entry gets a periodic task on the
// broker's loop. A due tick hands its command to the broker's command
// threads (ChannelCommands), which dispatch it beside the loop: one command
// of a channel at a time, in the order they fell due, and one after another
// unless one is held up (it then hands the rest over); the reply text,
// built once per tick, comes back to the loop, which hands it to the
// sending interface. So a slow command holds up its own channel only (its
// later ticks follow back to back until it is on time again), and the loop
// only sends. Entries that follow each other alike, of a command that only
// reads, share one task: each tick runs the command once and sends its
// reply once per entry.
#include "channels/asyncloop.h"
#include "channels/channelCommands.h"
#include "channels/sendInterface.h"
#include "common/json.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorral {

class Action;
class InterpretInterface;
class Request;

// A channel definition or name that is refused; the text is for the client.
class ChannelConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* invalidChannelNameText = "Invalid channel name";

class ChannelBroker {
public:
    static constexpr std::chrono::milliseconds defaultInterval{1000};
    static constexpr std::chrono::milliseconds shortestInterval{100};
    // The most threads that run the channels' commands: one while none is
    // held up, one more for each that is (ChannelCommands).
    static constexpr std::size_t commandThreads = 64;

    // The command threads are named `commandThreadName`.
    explicit ChannelBroker(InterpretInterface& dispatcher, std::string commandThreadName = "channel");
    // Cancels every task and stops the command threads. A subclass that
    // overrides the hooks stops them first (setLoop(nullptr)), as a command
    // under way calls them.
    virtual ~ChannelBroker();
    ChannelBroker(const ChannelBroker&) = delete;
    ChannelBroker& operator=(const ChannelBroker&) = delete;

    // The period of one "Requests" entry: its "Interval" (ms, 1000 when
    // absent) as a whole number, a float cut toward zero, a bool 1 or 0, a
    // text holding a whole number; never below 100 ms. The period is logged
    // alone, in seconds ("0.25", "1.0"). An entry that is not an object or an
    // Interval that cannot be read logs "error getting interval <why>"
    // instead and gives 1 s.
    static std::chrono::milliseconds channelPeriod(const Json& entry);

    // Stores the definition and replaces the channel's tasks by one per
    // "Requests" entry. Throws ChannelConfigError for the name "version"
    // (the stores' own key), a "Requests" that is not a list, an entry whose
    // command restarts the gateway or a definition beyond the store's
    // bounds, before anything changed; a store that cannot be written fails
    // the same way, with its own error;
    // std::logic_error while no loop is set.
    virtual void parseChannelConfig(const Json& channelConfig, const std::string& channel);
    // Starts the channel's tasks without storing the definition. Entries
    // whose command restarts the gateway are skipped, with one error line
    // for the channel.
    void startChannel(const Json& channelConfig, const std::string& channel);
    // Restores a stored channel at start: its definition is stored again (so
    // that a store file of an older form takes the current one), then its
    // tasks start as startChannel starts them. Throws as startChannel does,
    // or when the store cannot be written, before the tasks start.
    void restoreChannel(const Json& channelConfig, const std::string& channel);
    // Cancels the channel's tasks.
    void clear_channel_threads(const std::string& channel);
    // Cancels every task.
    void clearAll();

    void setSendingInterface(std::shared_ptr<sendToChannelInterface> sink);
    std::shared_ptr<sendToChannelInterface> sendingInterface() const;
    // A loop starts the command threads (throws when none can be started);
    // none stops them, after waiting for the commands under way, whose
    // replies are not sent. Stop the loop first, and let it go after.
    void setLoop(AsyncLoop* loop);

    // One tick of a periodic command, on the loop: skipped without a sink or
    // while the channel is empty; otherwise the command runs on the command
    // threads, and its reply is sent `copies` times on the loop (also when
    // the task was cancelled meanwhile: a tick under way finishes, as it did
    // on the loop). `end` is called in every case, unless the command
    // threads stopped.
    void periodicTick(const Json& entry, const std::string& channel, std::size_t copies, const TickEnd& end);
    // Dispatches the entry as a tick does and gives its reply text; none
    // when it failed (logged "Error periodic channel loop <why>"). Any thread.
    std::shared_ptr<const std::string> tickReply(const Json& entry, const std::string& channel);

protected:
    // Hooks around the dispatch of a tick's request.
    virtual void preInterpret(Request& request);
    virtual void postInterpret(Request& request);
    // Writes the definition into the channel's store.
    virtual void storeChannel(const Json& channelConfig, const std::string& channel) = 0;
    // The log line of a new periodic task ("perioduc sending"), before its
    // period is read.
    virtual void logStart(const Json& entry, const std::string& channel);

    InterpretInterface& dispatcher_;

private:
    static void checkDefinition(const Json& channelConfig, const std::string& channel);
    // The action an entry's "Request" names; none for an entry without one.
    std::shared_ptr<Action> actionOf(const Json& entry) const;
    // The command of an entry when it restarts or ends the gateway; empty otherwise.
    std::string restartingCommand(const Json& entry) const;
    // Whether the entry's command only reads, so that alike entries due at
    // one tick get the same reply.
    bool readsOnly(const Json& entry) const;

    // Sends a tick's reply, on the loop.
    void deliver(const std::shared_ptr<const std::string>& text, const std::string& channel, std::size_t copies) const;

    const std::string commandThreadName_;
    mutable std::mutex mutex_;
    AsyncLoop* loop_ = nullptr;
    std::shared_ptr<ChannelCommands> commands_;
    std::shared_ptr<sendToChannelInterface> sink_;
    std::map<std::string, std::vector<std::shared_ptr<LoopTaskHandle>>> channelThreads;
};

}  // namespace quorral
