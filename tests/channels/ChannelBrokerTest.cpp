/*
 * Tests periodic channels from their definition to the delivered reply, together with the loop
 * that times them and the MQTT code that builds payloads. A RunningBroker takes a JSON definition,
 * ticks on an AsyncLoop, runs the commands through the dispatcher and hands the replies to a
 * CollectingSink. Tests wait on the sink or on a Gate until enough has happened, then compare what
 * was collected. A tick is over when its TickEnd is called, possibly from another thread, and the
 * next tick of the same task waits for that.
 */
#include "channels/ChannelBroker.h"

#include "CallbackManager.h"
#include "dispatch/InterpretInterface.h"
#include "manager/actionTable.h"
#include "dispatch/uiTestSupport.h"
#include "config.h"
#include "testSupport.h"
#include "common/jsonText.h"
#include "mqtt/Mqtt.h"
#include "mqtt/registerMqttActions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

using namespace quorral;
using namespace std::chrono_literals;

namespace {

// Collects what a broker delivers; every text with the pointer it came in.
class CollectingSink : public sendToChannelInterface {
public:
    // With empty set, the sink reports that a channel has no receivers, which is how
    // NoTickWithoutReceivers keeps the command from running.
    explicit CollectingSink(bool empty = false) : empty_(empty) {}
    void send(std::shared_ptr<const std::string> text, const std::string& channel) override {
        std::lock_guard lock(mutex_);
        // Holding the pointer keeps the text alive, so two different replies in the list cannot
        // have the same address and tests may tell them apart by it.
        sent.emplace_back(channel, std::move(text));
        changed_.notify_all();
    }
    bool isEmpty(const std::string&) const override { return empty_; }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Counts the deliveries of all channels since the sink was made, and gives false after 10
        // seconds instead of hanging the test.
        return changed_.wait_for(lock, 10s, [&] { return sent.size() >= count; });
    }
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> snapshot() {
        std::lock_guard lock(mutex_);
        return sent;
    }

private:
    bool empty_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> sent;
};

// A broker whose store is a member.
class TestBroker : public ChannelBroker {
public:
    using ChannelBroker::ChannelBroker;
    Json stored = Json::object();
    // Thrown by the store when set.
    std::function<void()> storeFailure;

protected:
    void storeChannel(const Json& channelConfig, const std::string& channel) override {
        // Comes before the assignment, so a failing store leaves stored untouched.
        if (storeFailure) storeFailure();
        stored[channel] = channelConfig;
    }
};

struct Dispatcher {
    // The dispatcher is constructed with events, so events has to come first.
    EventManager events;
    InterpretInterface dispatcher{events, actionTable()};
};

// A broker on a running loop, delivering to a collecting sink.
struct RunningBroker {
    RunningBroker() {
        broker.setLoop(&loop);
        broker.setSendingInterface(sink);
    }
    // The loop's ticks use the broker: the loop stops first.
    ~RunningBroker() { loop.stop(); }
    // Members are destroyed from last to first: the broker goes before the loop, which is why the
    // destructor stops the loop by hand, and the dispatcher given to the broker outlasts both.
    Dispatcher d;
    AsyncLoop loop;
    TestBroker broker{d.dispatcher};
    std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
};

}  // namespace

TEST(ChannelBroker, PeriodFollowsTheIntervalRules) {
    // Numbers and numeric text count as whole milliseconds with a floor of 100: 50 and -5 give
    // 100, " 300 " gives 300 and 1500.9 is cut to 1500. A missing Interval, one that cannot be
    // read as a number, and an entry that is plain text give the default of 1000.
    const struct {
        const char* entry;
        long long ms;
    } cases[] = {
        {R"({"Request": "x"})", 1000},
        {R"({"Interval": 50})", 100},
        {R"({"Interval": 250})", 250},
        {R"({"Interval": " 300 "})", 300},
        {R"({"Interval": 1500.9})", 1500},
        {R"({"Interval": -5})", 100},
        {R"({"Interval": true})", 100},
        {R"({"Interval": "fast"})", 1000},
        {R"({"Interval": null})", 1000},
        {R"("getResults")", 1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChannelBroker::channelPeriod(Json::parse(c.entry)).count(), c.ms) << c.entry;
    }
}

// Each task logs "perioduc sending", then its period alone, in seconds; an
// Interval that cannot be read logs why instead, and no period.
TEST(ChannelBroker, EachTaskLogsItsStartAndThenItsPeriodOnALineOfItsOwn) {
    // Declared before the broker, so it is there for the first line and outlives the loop.
    test::CapturedLog log;
    RunningBroker running;
    running.broker.startChannel(
        Json::parse(R"({"Requests": [{"Request": "getVersion", "Interval": 250}, {"Request": "getConfig"},
                                     {"Request": "getConfig", "Interval": "fast"}]})"),
        "lab");
    running.broker.clear_channel_threads("lab");
    std::vector<std::string> lines;
    // Other log lines may come in between, so keep the start lines, the interval errors and the
    // periods: 250 ms is logged as 0.25 and the default of 1000 ms as 1.0.
    for (const auto& line : log.lines()) {
        if (line.find("perioduc") != std::string::npos || line.find("interval") != std::string::npos ||
            line.find(" - 0.") != std::string::npos || line.find(" - 1.") != std::string::npos) {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"INFO - perioduc sending", "INFO - 0.25", "INFO - perioduc sending",
                                               "INFO - 1.0", "INFO - perioduc sending",
                                               "ERROR - error getting interval not a whole number: 'fast'"}));
}

TEST(ChannelBroker, EachTickDispatchesTheCommandAndDeliversItsReply) {
    test::EchoSetting echo(false);
    RunningBroker running;
    auto& broker = running.broker;
    auto& sink = running.sink;
    const Json definition = Json::parse(R"({"Requests": [{"Request": "getVersion", "Interval": 100}], "x": 1})");
    broker.parseChannelConfig(definition, "lab");
    ASSERT_TRUE(sink->waitFor(3));
    broker.clear_channel_threads("lab");
    // The definition is stored as it was given, including the extra member beside Requests.
    EXPECT_EQ(broker.stored, (Json{{"lab", definition}}));
    const auto sent = sink->snapshot();
    EXPECT_EQ(sent[0].first, "lab");
    EXPECT_EQ(parseJson(*sent[0].second)["Request"], "getVersion");
    EXPECT_EQ(parseJson(*sent[0].second)["Status"], "ok");
}

TEST(ChannelBroker, AlikeReadingEntriesShareOneReplyPerTick) {
    RunningBroker running;
    // Three alike reads in a row share a reply; a command that does not only
    // read runs for each of its entries, and so does a read that comes again
    // after it (the order of the messages in a tick stays).
    running.broker.parseChannelConfig(Json::parse(R"({"Requests": [
        {"Request": "getVersion", "Interval": 100}, {"Request": "getVersion", "Interval": 100},
        {"Request": "getVersion", "Interval": 100}, {"Request": "getMqttTopicList", "Interval": 100},
        {"Request": "getMqttTopicList", "Interval": 100}, {"Request": "getVersion", "Interval": 100}]})"),
                                      "lab");
    // A tick sends six messages here, so 30 of them are about five ticks.
    ASSERT_TRUE(running.sink->waitFor(30));
    // Stopped before the snapshot, since one taken in mid-tick could hold two of a shared reply's
    // three sends and fail the check below.
    running.loop.stop();
    std::map<const std::string*, std::pair<std::string, int>> sends;
    for (const auto& [channel, text] : running.sink->snapshot()) {
        // Grouped by the address of the text, not by its content: the sends of a shared reply have
        // one pointer, while separate runs yield separate ones even when the words are equal.
        auto& [request, count] = sends[text.get()];
        request = parseJson(*text)["Request"];
        ++count;
    }
    int versionTicks = 0, sharedVersionTicks = 0;
    for (const auto& [text, sent] : sends) {
        if (sent.first == "getMqttTopicList") {
            EXPECT_EQ(sent.second, 1);
        }
        if (sent.first == "getVersion") {
            // In a full tick the first three entries make one text that is sent three times, and
            // the sixth entry makes another that is sent once.
            EXPECT_TRUE(sent.second == 3 || sent.second == 1) << sent.second;
            ++versionTicks;
            sharedVersionTicks += sent.second == 3;
        }
    }
    EXPECT_GT(sharedVersionTicks, 0);
    // Both numbers count texts: a full tick adds two to versionTicks and one to
    // sharedVersionTicks, so a larger first number proves that the later read had a run of its
    // own.
    EXPECT_GT(versionTicks, sharedVersionTicks);
}

TEST(ChannelBroker, RefusedDefinitionsChangeNothing) {
    RunningBroker running;
    auto& broker = running.broker;
    auto& sink = running.sink;
    // This accepted channel has to keep its tasks and its stored definition through the refusals
    // below.
    broker.parseChannelConfig(Json::parse(R"({"Requests": [{"Request": "getVersion", "Interval": 100}]})"), "lab");
    const struct {
        const char* definition;
        const char* channel;
        // Left empty where just the type of the exception matters and not its wording. In the
        // third row getVersion alone would be accepted, yet the command after it has the whole
        // definition refused.
        const char* text;
    } refused[] = {
        {R"({"Requests": []})", "version", "Invalid channel name"},
        {R"({"Requests": "getVersion"})", "lab", "Wrong message format"},
        {R"({"Requests": [{"Request": "getVersion"}, {"Request": "setMqttConfig", "Params": {"host": "h"}}]})", "lab",
         R"(The command "setMqttConfig" restarts the gateway and cannot run in a channel)"},
        {R"({"Requests": [{"Request": "installUpdate"}]})", "new", ""},
        {R"({"Requests": [{"Request": "setConfig", "Params": {"app": {}, "ui": {}}}]})", "new", ""},
    };
    for (const auto& c : refused) {
        try {
            broker.parseChannelConfig(Json::parse(c.definition), c.channel);
            ADD_FAILURE() << c.definition;
        } catch (const ChannelConfigError& e) {
            if (*c.text != '\0') {
                EXPECT_EQ(std::string(e.what()), c.text);
            }
        }
    }
    // A definition the store refuses, or cannot write, leaves the channel as it was.
    const Json noTasks = Json::parse(R"({"Requests": []})");
    // A limit of the store reaches the caller as a ChannelConfigError, as a bad definition does;
    // the write failure after it is checked as a runtime_error.
    broker.storeFailure = [] { throw StoreLimitError("The channel definition is nested more than 32 levels deep"); };
    EXPECT_THROW(broker.parseChannelConfig(noTasks, "lab"), ChannelConfigError);
    broker.storeFailure = [] { throw std::runtime_error("No space left on device"); };
    EXPECT_THROW(broker.parseChannelConfig(noTasks, "lab"), std::runtime_error);
    // The one entry is the first definition of lab; the refused channels were not added.
    EXPECT_EQ(broker.stored.size(), 1u);
    // The old tasks of "lab" still run.
    const auto before = sink->snapshot().size();
    // Two more deliveries, since a single one could come from a tick that was already under way.
    EXPECT_TRUE(sink->waitFor(before + 2));
}

TEST(ChannelBroker, AStoredCommandThatRestartsTheGatewayIsSkippedWithOneLogLine) {
    test::CapturedLog log;
    RunningBroker running;
    running.broker.startChannel(
        Json::parse(R"({"Requests": [{"Request": "setConfig", "Interval": 100}, {"Request": "getVersion", "Interval": 100}]})"),
        "lab");
    // getVersion replies once in a tick, so three replies mean three ticks, and a log line written
    // per tick would be found more than once.
    ASSERT_TRUE(running.sink->waitFor(3));
    running.broker.clear_channel_threads("lab");
    for (const auto& [channel, text] : running.sink->snapshot()) EXPECT_EQ(parseJson(*text)["Request"], "getVersion");
    int lines = 0;
    // find gives 0 for a line that begins with the text, so the comparison adds 1 for such a line
    // and 0 for others.
    for (const auto& line : log.lines()) lines += line.find("ERROR - Skipping the commands that restart the gateway in channel lab: setConfig") == 0;
    EXPECT_EQ(lines, 1);
}

TEST(ChannelBroker, NoTickWithoutReceivers) {
    Dispatcher d;
    // No loop is set here: the test calls the tick itself and gets its end directly.
    TestBroker broker(d.dispatcher);
    auto sink = std::make_shared<CollectingSink>(true);
    broker.setSendingInterface(sink);
    test::CapturedLog log;
    bool ended = false;
    // The tick has to call its end even when it runs nothing, because a periodic task gets no
    // further tick before that. The empty function passed along means that there is no last step
    // to run.
    broker.periodicTick(Json{{"Request", "getVersion"}}, "lab", 1, TickEnd([&](const std::function<void()>& last) {
                            ended = true;
                            EXPECT_FALSE(last);
                        }));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(sink->snapshot().empty());
    EXPECT_FALSE(log.contains("getVersion execute"));
}

namespace {

// The command "wait": each run waits until the test opens the gate.
struct Gate {
    void pass() {
        std::unique_lock lock(mutex);
        // Counted before the wait, so waitFor can tell that a command has arrived while it is
        // still held.
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        // The gate stays open from here on, so later runs pass without waiting.
        open = true;
        changed.notify_all();
    }
    bool waitFor(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return arrived >= count; });
    }
    int runs() {
        std::lock_guard lock(mutex);
        return arrived;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int arrived = 0;
};

std::vector<std::string> requestsOf(CollectingSink& sink, const std::string& channel) {
    std::vector<std::string> requests;
    for (const auto& [name, text] : sink.snapshot()) {
        if (name == channel) requests.push_back(parseJson(*text)["Request"]);
    }
    return requests;
}

}  // namespace

// A command that waits holds up its own channel, whose entries keep their
// order, and no other channel: the loop only sends.
TEST(ChannelBroker, ASlowCommandHoldsUpItsOwnChannelOnly) {
    RunningBroker running;
    auto& broker = running.broker;
    auto& sink = *running.sink;
    Gate gate;
    // The action blocks the thread it runs on, so the fast channel can keep ticking only if that
    // thread is not the loop's.
    running.d.dispatcher.Actions.append(std::make_shared<test::ScriptedAction>(
        "wait", EtokenRequireLevel::NeverRequire, [&](Request& request, const ActionArgs&) {
            gate.pass();
            request.setResponseMember("Response", "done");
        }));
    broker.parseChannelConfig(Json::parse(R"({"Requests": [{"Request": "wait", "Interval": 100},
                                                           {"Request": "getVersion", "Interval": 100}]})"),
                              "slow");
    broker.parseChannelConfig(Json::parse(R"({"Requests": [{"Request": "getVersion", "Interval": 100}]})"), "fast");
    ASSERT_TRUE(gate.waitFor(1));
    const auto fastTicks = [&] { return requestsOf(sink, "fast").size(); };
    // Waits for one more delivery at a time until the fast channel has five. At 100 ms apart these
    // span at least 400 ms, in which the held channel would have been due again.
    for (std::size_t wanted = 5; fastTicks() < wanted;) ASSERT_TRUE(sink.waitFor(sink.snapshot().size() + 1));
    // Nothing of the slow channel went out meanwhile, its second entry included.
    EXPECT_TRUE(requestsOf(sink, "slow").empty());
    // The slow channel's ticks that fell due meanwhile did not start a second run of the command.
    EXPECT_EQ(gate.runs(), 1);

    gate.release();
    while (requestsOf(sink, "slow").size() < 4) ASSERT_TRUE(sink.waitFor(sink.snapshot().size() + 1));
    auto slow = requestsOf(sink, "slow");
    // More replies may have arrived by now; the first two rounds are enough to show the order.
    slow.resize(4);
    EXPECT_EQ(slow, (std::vector<std::string>{"wait", "getVersion", "wait", "getVersion"}));
    broker.clearAll();
}

// A command under way when its channel goes finishes, and its reply goes
// out; no tick follows.
TEST(ChannelBroker, ACommandUnderWayWhenItsChannelIsClearedFinishesAlone) {
    RunningBroker running;
    Gate gate;
    running.d.dispatcher.Actions.append(std::make_shared<test::ScriptedAction>(
        "wait", EtokenRequireLevel::NeverRequire, [&](Request&, const ActionArgs&) { gate.pass(); }));
    running.broker.parseChannelConfig(Json::parse(R"({"Requests": [{"Request": "wait", "Interval": 100}]})"), "lab");
    ASSERT_TRUE(gate.waitFor(1));
    // Returns while the command is still held, as the gate opens just after; a clear that waited
    // for the command would hang here.
    running.broker.clear_channel_threads("lab");
    gate.release();
    ASSERT_TRUE(running.sink->waitFor(1));
    // Three periods, time enough for a further tick to show itself.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(requestsOf(*running.sink, "lab"), std::vector<std::string>{"wait"});
    EXPECT_EQ(gate.runs(), 1);
}

TEST(AsyncLoop, PeriodicTaskIsNeverEarlyAndStopsWhenCancelled) {
    AsyncLoop loop;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::steady_clock::time_point> ticks;
    // Taken before the task exists, so it is no later than the first tick and the lower bounds
    // below hold.
    const auto before = std::chrono::steady_clock::now();
    // With a period of 50 ms and a first tick that lasts 180 ms, the ticks due at 50, 100 and 150
    // ms run right after it, and the one due at 200 ms is on time again.
    auto handle = loop.every(50ms, [&](const TickEnd& end) {
        std::lock_guard lock(mutex);
        ticks.push_back(std::chrono::steady_clock::now());
        // An overrun: the ticks due meanwhile follow at once, none dropped.
        if (ticks.size() == 1) std::this_thread::sleep_for(180ms);
        changed.notify_all();
        end();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return ticks.size() >= 6; }));
        // Tick n is due n periods after the first; none runs before.
        for (std::size_t n = 0; n < ticks.size(); ++n) EXPECT_GE(ticks[n], before + n * 50ms) << n;
    }
    handle->cancel();
    // The submitted step runs on the same loop as the ticks, so a tick in progress at the cancel
    // is finished and counted before the count is read.
    std::promise<void> passed;
    loop.submit([&] { passed.set_value(); });  // runs after the cancel
    passed.get_future().wait();
    std::size_t count;
    {
        std::lock_guard lock(mutex);
        count = ticks.size();
    }
    std::this_thread::sleep_for(150ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(ticks.size(), count);
}

// A tick ended on another thread, later: the loop meanwhile runs the other
// tasks; the tick's last step runs on the loop, then the next tick.
TEST(AsyncLoop, ATickEndedElsewhereHoldsBackItsOwnTaskOnly) {
    AsyncLoop loop;
    std::mutex mutex;
    std::condition_variable changed;
    int slowTicks = 0, fastTicks = 0;
    bool lastOnLoop = false;
    std::optional<TickEnd> pending;
    auto slow = loop.every(50ms, [&](const TickEnd& end) {
        std::lock_guard lock(mutex);
        ++slowTicks;
        // Kept without being called, which leaves this tick open until the test ends it.
        pending = end;
        changed.notify_all();
    });
    auto fast = loop.every(10ms, [&](const TickEnd& end) {
        std::lock_guard lock(mutex);
        ++fastTicks;
        changed.notify_all();
        end();
    });
    std::unique_lock lock(mutex);
    // Twenty fast ticks take at least 190 ms, so the slow task with its period of 50 ms was due
    // again several times and still ran once.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return slowTicks == 1 && fastTicks >= 20; }));
    EXPECT_EQ(slowTicks, 1);
    // Ended from this thread, twice: only the first counts.
    TickEnd end = *pending;
    lock.unlock();
    end([&] { lastOnLoop = loop.onLoopThread(); });
    end([&] { ADD_FAILURE() << "a second end"; });
    lock.lock();
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return slowTicks == 2; }));
    // The last step ran on the loop before the second tick took the mutex, so its result can be
    // read now.
    EXPECT_TRUE(lastOnLoop);
    // Ends the second tick, this time without a last step.
    pending->operator()();
    lock.unlock();
    slow->cancel();
    fast->cancel();
    loop.stop();
}

TEST(Mqtt, PayloadHasNoEchoAndEndsWithTheTimestamp) {
    // Echo is switched on to show that the payload leaves it out all the same.
    test::EchoSetting echo(true);
    Dispatcher d;
    Mqtt mq(d.dispatcher);
    const auto reply = mq.tickReply(Json{{"Request", "getVersion"}, {"Interval", 100}}, "gw/t");
    ASSERT_TRUE(reply);
    const std::string text = *reply;
    const Json payload = parseJson(text);
    EXPECT_FALSE(payload.contains("Echo"));
    EXPECT_EQ(std::prev(payload.end()).key(), "timestamp");
    EXPECT_TRUE(std::regex_match(payload["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3})")));
    // Searching backwards from position 0 can match at the start alone, so this is a prefix check,
    // and it also fixes the order of the first three members.
    EXPECT_EQ(text.rfind(R"({"Request": "getVersion", "Status": "ok", "Response": )", 0), 0u);
}

TEST(Mqtt, TopicActionsAreRegisteredDeleteFirst) {
    Dispatcher d;
    // The dispatcher already holds the actions of the table, so the new ones are looked up
    // relative to this count.
    const auto before = d.dispatcher.Actions.size();
    registerMqttActions(d.dispatcher, nullptr);
    const auto actions = d.dispatcher.Actions.actions();
    ASSERT_EQ(actions.size(), before + 2);
    EXPECT_EQ(actions[before]->name, "deleteMqttTopic");
    EXPECT_EQ(actions[before + 1]->name, "addMqttTopic");
}
