// The station over a simulated one on a pseudo-terminal: the dialogue, the
// reader, skipped sentences and the end of the station.
#include "Device/Meteo/Meteo.h"
#include "Measurement/measurement.h"
#include "Measurement/recentValues.h"
#include "SimMeteo.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stop_token>
#include <thread>

namespace quorral {
namespace {

using namespace std::chrono_literals;

// Receives readings on the station's reader thread while the test waits on its own, so every
// access to the two lists takes the mutex.
class CollectingStore : public RecentValues {
public:
    void put(std::shared_ptr<const Measurement> reading) override {
        std::lock_guard guard(mutex_);
        readings_.push_back(std::move(reading));
        changed_.notify_all();
    }
    void setLatest(const std::string&, std::shared_ptr<const Measurement>) override {}
    void deviceConnected(const std::string&) override {}
    // Does not wake waitFor(), which counts readings only.
    void putEmpty(const std::string& serial) override {
        std::lock_guard guard(mutex_);
        empties_.push_back(serial);
    }
    std::vector<std::string> empties() {
        std::lock_guard guard(mutex_);
        return empties_;
    }

    // Gives up after 20 s and returns what there is, so a caller has to check the size before
    // relying on it. The copy is taken under the lock, and later readings do not change it.
    std::vector<std::shared_ptr<const Measurement>> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 20s, [&] { return readings_.size() >= count; });
        return readings_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<const Measurement>> readings_;
    std::vector<std::string> empties_;
};

struct StationFixture : ::testing::Test {
    // Puts the simulated station behind environment.listPorts, so it has to be called before a
    // Meteo is made from `environment`. A second call replaces the ports of the first. The period
    // is forced to 100 ms to keep the tests short.
    std::shared_ptr<sim::SimMeteo> station(sim::SimMeteoDescription description = {}) {
        description.periodMs = 100;
        auto made = std::make_shared<sim::SimMeteo>(std::move(description), std::make_shared<sim::RealClock>());
        environment.listPorts = sim::simSerialPorts(made);
        return made;
    }
    std::vector<std::string> commands(sim::SimMeteo& station) {
        std::vector<std::string> out;
        for (const auto& entry : station.traffic().entries()) {
            if (entry.kind == sim::SimTrafficEntry::Kind::Command) out.push_back(entry.text);
        }
        return out;
    }

    test::CapturedLog log;
    test::TempDir dir;
    CollectingStore store;
    int pauses = 0;
    // Refers to `pauses`, `store` and `dir`, which are declared above it and so exist first. The
    // pause function only counts and returns at once.
    MeteoEnvironment environment{.listPorts = {},
                                 .pause = [this](std::chrono::milliseconds) { ++pauses; },
                                 .store = &store,
                                 .dataFile = dir / "meteo.kvn",
                                 .replyTime = 150ms,
                                 .errorPause = 1000ms};
};

TEST_F(StationFixture, DialogueThenOneReadingPerGoodSentence) {
    using Kind = sim::SimMeteoFault::Kind;
    sim::SimMeteoDescription description;
    // From the third sentence on (the closing "Q" of the dialogue may read the first).
    for (const Kind kind : {Kind::Checksum, Kind::BadField, Kind::InvalidUtf8, Kind::EmptyField, Kind::Noise})
        description.faults.push_back({kind, "", 2, 1});
    const auto sim = station(description);
    // The data file cannot be made: the station reads on without it.
    environment.dataFile = dir / "missing" / "meteo.kvn";

    Meteo meteo(environment);
    ASSERT_TRUE(meteo.valid());
    EXPECT_EQ(meteo.serial(), "00123");
    EXPECT_EQ(meteo.type(), "MAXIMET GMX600");
    // The whole dialogue in order. The closing "Q" matters for what follows, as it is the last
    // command before the readings come in.
    EXPECT_EQ(commands(*sim), (std::vector<std::string>{"*", "ECHO OFF", "%%", "%%", "SERIAL", Meteo::reportCommand, "Q"}));
    EXPECT_TRUE(log.contains("INFO - Meteo b'*\\r\\n' -> 'SETUP MODE\\r\\n'"));

    // None of the five faulty sentences makes a reading, and each of the four
    // that still looks like a sentence leaves its second empty.
    const auto readings = store.waitFor(3);
    ASSERT_GE(readings.size(), 3u);
    // Five faults but four empties: the one that does not look like a sentence leaves no mark in
    // the store, only in the log.
    EXPECT_EQ(store.empties(), std::vector<std::string>(4, "00123"));
    for (const auto& reading : readings) {
        ASSERT_EQ(reading->values.at(1).size(), 9u);
        const Json header = reading->construct_header();
        EXPECT_EQ(header["serial"], "00123");
        EXPECT_EQ(header["type"], "MAXIMET GMX600");
        EXPECT_EQ(header["measurement"], "start");
        EXPECT_EQ(header["measurementMode"], "meteo");
    }
    for (const char* text : {"Meteo data file not written", "Checksum 61 != 62", "Meteo sentence skipped",
                             "not valid UTF-8", "Meteo line longer than 4096 bytes dropped", " failed"})
        EXPECT_TRUE(log.contains(text)) << text;

    // A second call has to be harmless; the count below shows that only the first one is logged.
    meteo.disconnected();
    meteo.disconnected();
    meteo.join();
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO - Meteo disconnected"), 1);
}

TEST_F(StationFixture, NoAdapterGivesAStationThatIsNotValid) {
    // A port with neither of its two optional entries filled in is not taken for the station's
    // adapter.
    environment.listPorts = [] { return std::vector<SerialPortInfo>{{"/dev/ttyS0", std::nullopt, std::nullopt}}; };
    EXPECT_EQ(probeMeteo(environment), nullptr);
    // The search pauses twice before it gives up; the counting pause function keeps this from
    // taking real time.
    EXPECT_EQ(pauses, 2);
    EXPECT_TRUE(log.contains("WARNING - Meteo no port"));
}

TEST_F(StationFixture, StationThatNeverEntersSetupModeFailsAfterTenTriesAndQ) {
    sim::SimMeteoDescription description;
    // The last two numbers are how many matches pass first and how many are then affected; -1 sets
    // no limit, so every "*" goes unanswered.
    description.faults.push_back({sim::SimMeteoFault::Kind::Silence, "*", 0, -1});
    const auto sim = station(description);
    try {
        // Made directly, a failed set-up leaves the constructor as an exception; probeMeteo() is
        // the call that answers with a null pointer.
        Meteo meteo(environment);
        FAIL() << "the dialogue went through";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Meteo enter setup mode");
    }
    std::vector<std::string> expected(10, "*");
    // "Q" is sent even after the failure, so the station is not left waiting in a half-finished
    // set-up.
    expected.push_back("Q");
    EXPECT_EQ(commands(*sim), expected);
}

TEST_F(StationFixture, CancelEndsTheSetUpUnderWayWithQ) {
    // A station that never answers "*", with replies waited for 2 s: ten
    // tries would take 20 s.
    sim::SimMeteoDescription description;
    description.faults.push_back({sim::SimMeteoFault::Kind::Silence, "*", 0, -1});
    const auto sim = station(description);
    environment.replyTime = 2s;
    std::stop_source exit;
    environment.cancel = exit.get_token();
    std::jthread asker([&] {
        std::this_thread::sleep_for(300ms);
        exit.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probeMeteo(environment), nullptr);
    // 1500 ms is less than one reply wait of 2 s, so the wait under way has to be cut; merely
    // skipping the next try would be too late.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    // The simulated station may note the "Q" slightly after probeMeteo() has returned, so the test
    // looks again for up to 2 s.
    for (int i = 0; i < 100 && commands(*sim).size() < 2; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(commands(*sim), (std::vector<std::string>{"*", "Q"}));
    EXPECT_TRUE(log.contains("INFO - Meteo set-up ended: the program is ending"));
    EXPECT_FALSE(log.contains("ERROR"));

    // Cancelled before the search: no port is opened and nothing is logged.
    const auto quiet = station();
    const auto before = log.lines().size();
    EXPECT_EQ(probeMeteo(environment), nullptr);
    // Gives a command sent by mistake time to reach the station before its list is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(commands(*quiet).empty());
    EXPECT_EQ(log.lines().size(), before);
}

TEST_F(StationFixture, OtherTypeAndUnreadableSerialReply) {
    sim::SimMeteoDescription description;
    // The type is matched by exact case, so the lower-case name ends as "unknown". Neither this
    // nor the unreadable serial makes the set-up fail: the station runs on with nine zeros as its
    // serial.
    description.type = "maximet gmx600";
    description.faults.push_back({sim::SimMeteoFault::Kind::InvalidUtf8, "SERIAL", 0, 1});
    const auto sim = station(description);
    Meteo meteo(environment);
    EXPECT_EQ(meteo.type(), "unknown");
    EXPECT_EQ(meteo.serial(), "000000000");
    EXPECT_TRUE(log.contains("ERROR - Meteo read error"));
    meteo.disconnected();
}

TEST_F(StationFixture, UnpluggedAdapterMakesReadsFailUntilTheStationIsDisconnected) {
    const auto sim = station();
    // A pause after a failed read far longer than the test: disconnected() must end it.
    environment.errorPause = 120s;
    Meteo meteo(environment);
    // Waits until the reader is at work, so the unplugging hits a running read and not the set-up.
    store.waitFor(1);
    sim->unplug();
    for (int i = 0; i < 100 && !log.contains("ERROR - Meteo read error"); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(log.contains("ERROR - Meteo read error"));
    // Failed reads alone do not end the station; it counts as connected until disconnected() is
    // called.
    EXPECT_TRUE(meteo.isConnected());
    const auto before = std::chrono::steady_clock::now();
    meteo.disconnected();
    meteo.join();
    // 60 s is half the error pause, so join() can only return in time if disconnected() has woken
    // the reader.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
}

}  // namespace
}  // namespace quorral
