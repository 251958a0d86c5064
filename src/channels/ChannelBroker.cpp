/*
 * Turns channel definitions into periodic loop tasks and carries each due tick to the subscribers.
 * A definition is checked, stored and then started by startChannel, which replaces the channel's
 * earlier tasks. A tick moves from the loop to a command thread, where tickReply builds the text,
 * and back to the loop, where deliver sends it. The mutex guards the loop, the command threads,
 * the sink and the task table; it is not recursive, so code that holds it must not call a method
 * that takes it.
 */
#include "channels/ChannelBroker.h"

#include "dispatch/InterpretInterface.h"
#include "dispatch/Request.h"
#include "dispatch/replyPieces.h"
#include "config.h"
#include "logger.h"
#include "common/wholeNumber.h"

#include <algorithm>

namespace quorral {

ChannelBroker::ChannelBroker(InterpretInterface& dispatcher, std::string commandThreadName)
    : dispatcher_(dispatcher), commandThreadName_(std::move(commandThreadName)) {}

ChannelBroker::~ChannelBroker() {
    // The tasks capture this object, so they are cancelled before the command threads are stopped
    // and the members go.
    clearAll();
    setLoop(nullptr);
}

std::chrono::milliseconds ChannelBroker::channelPeriod(const Json& entry) {
    try {
        if (!entry.is_object()) throw ConversionError("the entry is not an object");
        const auto interval = entry.find("Interval");
        const long long ms = interval == entry.end() ? defaultInterval.count() : toInteger(*interval);
        // An Interval of 50 becomes 100 ms and one of 250 stays 250 ms. Zero and negative values
        // are raised to 100 ms as well.
        const std::chrono::milliseconds period(std::max<long long>(ms, shortestInterval.count()));
        logger().info(static_cast<double>(period.count()) / 1000.0);
        return period;
    } catch (const std::exception& e) {
        logger().error("error getting interval", e.what());
        return defaultInterval;
    }
}

void ChannelBroker::checkDefinition(const Json& channelConfig, const std::string& channel) {
    if (channel == "version") throw ChannelConfigError(invalidChannelNameText);
    if (!channelConfig.is_object()) throw ChannelConfigError("Wrong message format");
    const auto requests = channelConfig.find("Requests");
    if (requests != channelConfig.end() && !requests->is_array()) throw ChannelConfigError("Wrong message format");
}

// Gives no action for an entry that is not an object or has no "Request". restartingCommand and
// readsOnly then answer "no", so such an entry passes the check for restarting commands and gets a
// task without sharing.
std::shared_ptr<Action> ChannelBroker::actionOf(const Json& entry) const {
    if (!entry.is_object()) return nullptr;
    const auto request = entry.find("Request");
    return request == entry.end() ? nullptr : dispatcher_.Actions.find(*request);
}

std::string ChannelBroker::restartingCommand(const Json& entry) const {
    const auto action = actionOf(entry);
    return action && action->restartsGateway ? action->name : std::string();
}

bool ChannelBroker::readsOnly(const Json& entry) const {
    const auto action = actionOf(entry);
    return action && action->readsOnly;
}

void ChannelBroker::parseChannelConfig(const Json& channelConfig, const std::string& channel) {
    checkDefinition(channelConfig, channel);
    // Such a command would restart the gateway at every tick, and again
    // after every start.
    for (const Json& entry : channelConfig.value("Requests", Json::array())) {
        if (const auto command = restartingCommand(entry); !command.empty()) {
            throw ChannelConfigError("The command \"" + command + "\" restarts the gateway and cannot run in a channel");
        }
    }
    // Stored first: a definition the store refuses, or cannot write, leaves
    // the channel as it was.
    try {
        storeChannel(channelConfig, channel);
    } catch (const StoreLimitError& e) {
        throw ChannelConfigError(e.what());
    }
    startChannel(channelConfig, channel);
}

void ChannelBroker::restoreChannel(const Json& channelConfig, const std::string& channel) {
    checkDefinition(channelConfig, channel);
    // Unlike parseChannelConfig, this path does not refuse a definition for a restarting command:
    // startChannel skips that entry and the channel's other entries still run.
    storeChannel(channelConfig, channel);
    startChannel(channelConfig, channel);
}

void ChannelBroker::startChannel(const Json& channelConfig, const std::string& channel) {
    checkDefinition(channelConfig, channel);
    std::vector<Json> entries;
    std::string skipped;
    for (const Json& entry : channelConfig.value("Requests", Json::array())) {
        if (const auto command = restartingCommand(entry); !command.empty()) {
            skipped += (skipped.empty() ? "" : ", ") + command;
        } else {
            entries.push_back(entry);
        }
    }
    if (!skipped.empty()) {
        logger().error("Skipping the commands that restart the gateway in channel", channel + ":", skipped);
    }
    // Old tasks are cancelled and new ones added under one lock, so that clearAll or a second
    // start of the same channel cannot fall in between and leave two sets running. The loop is
    // checked before the old tasks are touched.
    std::lock_guard lock(mutex_);
    if (loop_ == nullptr) throw std::logic_error("the channel loop is not running");
    auto& tasks = channelThreads[channel];
    for (auto& task : tasks) task->cancel();
    tasks.clear();
    for (std::size_t at = 0; at < entries.size();) {
        const Json& entry = entries[at];
        logStart(entry, channel);
        const auto period = channelPeriod(entry);
        // Only neighbours are joined, which keeps the order of the replies. For a reading command
        // A and another command B, the entries A, A, B, A give three tasks with 2, 1 and 1 copies.
        // A command that does more than read keeps one task per entry, since it has to run each
        // time.
        std::size_t copies = 1;
        if (readsOnly(entry)) {
            for (; at + copies < entries.size() && entries[at + copies] == entry; ++copies) {
                // The joined entries still log their start and period, so the log shows one pair
                // of lines per entry, whether or not a task is shared.
                logStart(entry, channel);
                channelPeriod(entry);
            }
        }
        at += copies;
        // The entry and the channel name are captured by value because the task outlives this call
        // and its vector of entries.
        tasks.push_back(loop_->every(period, [this, entry, channel, copies](const TickEnd& end) {
            periodicTick(entry, channel, copies, end);
        }));
    }
}

void ChannelBroker::logStart(const Json&, const std::string&) { logger().info("perioduc sending"); }

void ChannelBroker::clear_channel_threads(const std::string& channel) {
    std::lock_guard lock(mutex_);
    const auto found = channelThreads.find(channel);
    if (found == channelThreads.end()) return;
    for (auto& task : found->second) task->cancel();
    channelThreads.erase(found);
}

void ChannelBroker::clearAll() {
    std::lock_guard lock(mutex_);
    for (auto& [name, tasks] : channelThreads) {
        for (auto& task : tasks) task->cancel();
    }
    channelThreads.clear();
}

void ChannelBroker::setSendingInterface(std::shared_ptr<sendToChannelInterface> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

// Gives a shared copy, so a sink in use stays alive when setSendingInterface replaces it
// meanwhile.
std::shared_ptr<sendToChannelInterface> ChannelBroker::sendingInterface() const {
    std::lock_guard lock(mutex_);
    return sink_;
}

void ChannelBroker::setLoop(AsyncLoop* loop) {
    std::shared_ptr<ChannelCommands> commands;
    // The new threads start before anything is swapped, so a failure to start them leaves the
    // earlier loop and threads in place. After the swap, the local pointer holds the former set,
    // which is stopped below.
    if (loop != nullptr) {
        commands = std::make_shared<ChannelCommands>(commandThreads, commandThreadName_);
        commands->start();
    }
    {
        std::lock_guard lock(mutex_);
        loop_ = loop;
        std::swap(commands, commands_);
    }
    // Outside the lock: the commands under way take it.
    if (commands) commands->stop();
}

void ChannelBroker::preInterpret(Request&) {}
void ChannelBroker::postInterpret(Request&) {}

// Calls `end` directly when there is nothing to do, or else hands it on to the command, which
// calls it with the delivery to run on the loop.
void ChannelBroker::periodicTick(const Json& entry, const std::string& channel, std::size_t copies,
                                 const TickEnd& end) {
    std::shared_ptr<ChannelCommands> commands;
    try {
        // sendingInterface takes the mutex itself, so it has to finish before the lock below is
        // taken.
        const auto sink = sendingInterface();
        if (!sink || sink->isEmpty(channel)) return end();
        std::lock_guard lock(mutex_);
        commands = commands_;
    } catch (const std::exception& e) {
        logger().error("Error periodic channel loop", e.what());
    }
    // Reached without command threads when none are set or when the lookup above threw; the tick
    // is ended here in both cases.
    if (!commands) return end();
    commands->run(channel, [this, entry, channel, copies, end] {
        // A failed command gives a null text, and `end` is still called with it, so that the tick
        // finishes; deliver then sends nothing.
        const auto text = tickReply(entry, channel);
        end([this, text, channel, copies] { deliver(text, channel, copies); });
    });
}

std::shared_ptr<const std::string> ChannelBroker::tickReply(const Json& entry, const std::string& channel) {
    try {
        // The request carries no client address, as a tick has no client behind it.
        Request request(entry, std::nullopt, true);
        preInterpret(request);
        logger().info(LogType{"interpreting"}, "periodic sender on", channel);
        dispatcher_.interpret_Request(request);
        postInterpret(request);
        // A long text goes back to the pool of reply pieces once the last
        // receiver is done with it: freed, the allocator would hand it back
        // to the system, and each tick would fault its pages in afresh.
        return std::shared_ptr<const std::string>(new std::string(request.get_response_to_send()),
                                                  [](std::string* sent) {
                                                      try {
                                                          replyPieces::giveBack(std::move(*sent));
                                                      } catch (...) {
                                                          // freed below as it is
                                                      }
                                                      delete sent;
                                                  });
    } catch (const std::exception& e) {
        logger().error("Error periodic channel loop", e.what());
        return nullptr;
    }
}

void ChannelBroker::deliver(const std::shared_ptr<const std::string>& text, const std::string& channel,
                            std::size_t copies) const {
    if (!text || text->empty()) return;
    try {
        // Looked up here: a tick's end that is never run holds no sink.
        const auto sink = sendingInterface();
        if (!sink) return;
        // The copies share one text, so a tick that stands for three entries sends three messages
        // without building the reply again.
        for (std::size_t i = 0; i < copies; ++i) sink->send(text, channel);
    } catch (const std::exception& e) {
        logger().error("Error periodic channel loop", e.what());
    }
}

}  // namespace quorral
