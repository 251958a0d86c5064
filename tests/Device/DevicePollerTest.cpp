#include "Device/Device.h"

#include "Device/DeviceFixture.h"

using namespace quorral;
using namespace quorral::test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

using Seconds = std::chrono::duration<double>;

// The monotonic clock of a poller under test: time moves only when a poll
// takes its scripted duration or the poller waits.
class FakeClock {
public:
    std::chrono::steady_clock::time_point now() const {
        std::lock_guard guard(mutex_);
        return now_;
    }
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard guard(mutex_);
        now_ += by;
    }
    void waited(std::chrono::nanoseconds duration) {
        std::lock_guard guard(mutex_);
        waits_.push_back(Seconds(duration).count());
        now_ += duration;
    }
    std::vector<double> waits() const {
        std::lock_guard guard(mutex_);
        return waits_;
    }
    PollTiming timing() {
        return {[this] { return now(); }, [this](std::chrono::nanoseconds d, const StopEvent&) { waited(d); }};
    }

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{};
    std::vector<double> waits_;
};

// An instrument link whose polls take scripted durations: the last query of
// a 742 poll ("#7,LR;") moves the clock on. After the last duration the
// instrument is unplugged: its next spectrum read meets Disconnected.
class TimedLink : public ScriptedLink {
public:
    TimedLink(FakeClock& clock, std::vector<double> durations) : clock_(clock), durations_(std::move(durations)) {
        reply("#1,S?;", "#1,S1;");
        reply("#1,M?;", "#1,M3;");
        reply("#1,Z?;", "#1,Z1;");
        reply("#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;", "#2,M1,R0,P0;");
        reply("#7,LR;", "#7,LR,15m,60;");
    }
    Bytes read_single(std::string_view command, bool add_to_Log, int timeout) override {
        Bytes reply = ScriptedLink::read_single(command, add_to_Log, timeout);
        if (command == "#7,LR;" && polls_ < durations_.size()) {
            clock_.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(durations_[polls_++])));
            if (polls_ == durations_.size()) failWrite("#3", disconnectedFailure());
        }
        return reply;
    }

private:
    FakeClock& clock_;
    std::vector<double> durations_;
    std::size_t polls_ = 0;
};

}  // namespace

TEST_F(DeviceTest, OnePollAsksEveryQueryAndQueuesOneReadingOfTheInstrumentsMode) {
    const struct {
        const char* mode;  // the reply to "#1,Z?;", or null for a failing query
        MeasurementType type;
        const char* values;
    } cases[] = {
        {"#1,Z1;", MeasurementType::SOUND, "#2,M1;"},
        {"#1,Z0;", MeasurementType::VIBRATION, "#2,R1;"},
        {nullptr, MeasurementType::SOUND, "#2,M1;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "no mode");
        auto own = std::make_shared<ScriptedLink>();
        auto device = make("12345", "742", own);
        own->reply("#1,S?;", "#1,S1;").reply("#1,M?;", "#1,M3;").reply("#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;", "#2,a;");
        own->reply("#1;", "#1,A0;").reply("#7,LR;", "#7,LR,15m,60;");
        own->reply("#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;", "#2,M1;").reply("#2,R,P,M,Q,O,?;", "#2,R1;");
        if (c.mode) own->reply("#1,Z?;", c.mode);
        // Two bands, 0.16 dB and 0.32 dB.
        own->packets("#3,A?;", {std::string("#3;\x01\x04\x00\x10\x00\x20\x00", 10)});

        device->Device_loop_step();

        const auto events = store.events();
        ASSERT_EQ(events.size(), 1u);
        ASSERT_EQ(events[0].kind, "put");
        const Measurement& reading = *events[0].reading;
        EXPECT_EQ(reading.context.type, c.type);
        EXPECT_EQ(reading.strvalue, c.values);
        EXPECT_EQ(reading.straveraged, "#2,a;");
        EXPECT_EQ(reading.strgeneral, "#1,A0;");
        EXPECT_EQ(reading.rt, (std::vector<long long>{900, 60}));
        EXPECT_EQ(reading.spectrumvalues.levels, (std::vector<double>{0.16, 0.32}));
        EXPECT_FALSE(reading.disconnected);
        EXPECT_EQ(reading.context.deviceInfo->serial, "12345");

        // The queries in the order of a poll (the model asks its FFT facts
        // after the spectrum, and the mode again before the vibration read).
        std::vector<std::string> asked;
        for (const auto& command : own->sent()) {
            if (command != "#1,r?;" && command != "#1,y?;") asked.push_back(command);
        }
        std::vector<std::string> expected = {"#1,S?;", "#3,A?;", "#1,M?;", "#1,M?;", "#1,Z?;"};
        if (c.type == MeasurementType::VIBRATION) {
            expected.insert(expected.end(), {"#1,Z?;", "#2,R,P,M,Q,O,?;"});
        } else {
            expected.push_back("#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;");
        }
        expected.insert(expected.end(), {"#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;", "#1;", "#7,LR;"});
        EXPECT_EQ(asked, expected);
        EXPECT_TRUE(log.contains("INFO - parse success"));
        store.forget();
    }
}

TEST_F(DeviceTest, ThePollerKeepsOneHistoryEntryPerSecondUntilTheInstrumentIsLost) {
    const struct {
        const char* name;
        std::vector<double> durations;  // of the polls before the unplugged one
        std::string failing;            // the store call that fails once, if any
        std::vector<std::string> events;
        std::vector<double> waits;
    } cases[] = {
        {"overruns",
         {0.3, 1.3, 2.5, 2.0},
         "",
         {"connected", "put", "put", "empty", "put", "empty", "empty", "put", "empty", "latest disconnected"},
         {0.7, 0.7, 0.5, 0.0}},
        // A failing empty entry ends its cycle: 0.5 s pause, no more entries.
        {"empty entry fails", {1.3, 0.3}, "empty", {"connected", "put", "put", "latest disconnected"}, {0.5, 0.7}},
        // A reading that cannot be queued is dropped; the cycle goes on.
        {"reading fails", {0.3, 1.3}, "put", {"connected", "put", "empty", "latest disconnected"}, {0.7, 0.7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog caseLog;
        FakeClock clock;
        auto own = std::make_shared<TimedLink>(clock, c.durations);
        auto env = environment();
        env.timing = clock.timing();
        auto device = make("12345", "742", own, true, std::move(env));
        registry.add_device(device);
        if (!c.failing.empty()) store.failNext(c.failing, "store closed");

        device->startLoop();
        store.waitForTeardown();
        device->stopAndJoin();

        EXPECT_EQ(store.kinds(), c.events);
        const auto waits = clock.waits();
        ASSERT_EQ(waits.size(), c.waits.size());
        for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_NEAR(waits[i], c.waits[i], 1e-9) << i;
        EXPECT_EQ(registry.count(), 0u);
        EXPECT_FALSE(device->isConnected());
        // Nothing is asked after the spectrum read that met the loss.
        EXPECT_EQ(own->sent().back(), "#3,A?;");

        std::vector<std::string> lines;
        for (const auto& line : caseLog.lines()) {
            if (line.find("loop") != std::string::npos || line.find("beeing") != std::string::npos ||
                line.find("Parse fail") != std::string::npos || line.find("store closed") != std::string::npos) {
                lines.push_back(line);
            }
        }
        std::vector<std::string> expected;
        if (c.failing == "empty") {
            expected = {"ERROR - Error device loop  type: 742 serial: 12345", "ERROR - store closed"};
        } else if (c.failing == "put") {
            expected = {"WARNING - Parse fail", "ERROR - store closed"};
        }
        expected.insert(expected.begin(), "INFO - Starting loop for device 12345");
        expected.insert(expected.end(), {"ERROR - device loop disconnected",
                                         "WARNING - type: 742 serial: 12345  Device object is beeing destroyed",
                                         "INFO - Device 12345 loop stopped"});
        EXPECT_EQ(lines, expected);
        store.forget();
    }
}

TEST_F(DeviceTest, APollTheInstrumentDoesNotAnswerShowsItDisconnectedUntilOneSucceeds) {
    auto device = make("12345", "742");
    link->clearScript();  // silent
    device->Device_loop_step();
    // Its last values are not served as current, and nothing else is asked.
    EXPECT_THAT(store.kinds(), ElementsAre("latest disconnected", "empty"));
    EXPECT_EQ(link->calls.size(), 1u);
    EXPECT_TRUE(device->isConnected());
    EXPECT_TRUE(log.contains("WARNING - Poll of device 12345 failed: no answer to the status query"));

    store.forget();
    link->reply("#1,S?;", "#1,S1;");
    device->Device_loop_step();
    EXPECT_THAT(store.kinds(), ElementsAre("put"));
}

TEST_F(DeviceTest, TeardownFromAnotherThreadEndsTheWaitingPoller) {
    auto device = make("12345", "742");
    registry.add_device(device);

    device->startLoop();
    store.waitForPuts(1);
    registry.remove_device(device);  // the hot-plug removal, on this thread
    device->stopAndJoin();

    EXPECT_FALSE(device->isConnected());
    EXPECT_TRUE(log.contains("INFO - Device 12345 loop stopped"));
    EXPECT_FALSE(log.contains("device loop disconnected"));
}

TEST_F(DeviceTest, AnInstrumentDroppedByItsOwnPollerIsJoinedLater) {
    // The poller's first wait holds it until the test opens the gate.
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool open = false;
    auto env = environment();
    env.timing = {[] { return std::chrono::steady_clock::time_point{}; },
                  [&](std::chrono::nanoseconds, const StopEvent&) {
                      std::unique_lock guard(mutex);
                      waiting = true;
                      changed.notify_all();
                      changed.wait(guard, [&] { return open; });
                  }};
    auto device = make("12345", "742", nullptr, true, std::move(env));
    registry.add_device(device);
    device->startLoop();
    {
        std::unique_lock guard(mutex);
        changed.wait(guard, [&] { return waiting; });
    }

    // Only the registry and the poller hold the instrument; the next poll
    // loses it, so its teardown drops the registry's reference and the
    // poller's own is the last: the instrument ends on the poller thread.
    const std::weak_ptr<Device> watched = device;
    device.reset();
    link->failWrite("#3", disconnectedFailure());
    {
        std::lock_guard guard(mutex);
        open = true;
    }
    changed.notify_all();
    joinAllPollers();

    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(registry.count(), 0u);
    EXPECT_TRUE(log.contains("INFO - Device 12345 loop stopped"));
}
