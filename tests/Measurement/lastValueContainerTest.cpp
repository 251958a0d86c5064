/*
 * Drives a LastValueContainer in a temporary folder with clocks that the test sets by hand.
 * Entries go in through the queue, putBuffer, putEmpty or deviceConnected, and are checked twice:
 * in memory with get_allBuffer, and in buffer.db with rowsOf, mostly after stop() has written what
 * was still waiting. The local clock decides how many empty seconds a read appends, so many tests
 * set it back before reading to see the bare history. The clock source follows the local clock, so
 * it has to be put forward again before a cleanup is expected to remove anything.
 */
#include "Measurement/lastValueContainer.h"

#include "Measurement/MeteoMeasurementValues.h"
#include "Measurement/SoundValues.h"
#include "Measurement/measurement.h"
#include "Measurement/storedMeasurement.h"
#include "fullDiskVfs.h"
#include "common/jsonText.h"
#include "common/sqliteDb.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace quorral;
using namespace std::chrono_literals;
using quorral::test::CapturedLog;
using quorral::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Clocks set by the test. The clock source follows the local clock unless
// it is set ahead; failSource makes the next calls of sourceNow throw.
class ManualClock : public StoreClock {
public:
    explicit ManualClock(double now) : local(now) {}
    double localNow() override { return local; }
    double sourceNow() override {
        // Counted before the failure check, so a call that throws counts as well.
        ++sourceCalls;
        if (failSource > 0) {
            --failSource;
            throw std::runtime_error("clock unreachable");
        }
        // With ahead at 0 this is the local clock; with local at 4000 and ahead at 5003.2 it is
        // 5003.2. A value of ahead below local has no effect.
        return std::max<double>(local, ahead);
    }
    // Atomic because the store's own threads read the clocks while the test thread sets them.
    std::atomic<double> local;
    std::atomic<double> ahead{0};
    std::atomic<int> failSource{0};
    std::atomic<int> sourceCalls{0};
};

using Reading = LastValueContainer::Reading;

// Builds a complete sound reading. The level goes through std::to_string, so 40.5 appears in the
// text as R40.500000. Readings with different levels thus have different records, which lets the
// tests tell them apart.
Reading reading(const std::string& serial, double level) {
    auto info = std::make_shared<DeviceInfo>();
    info->serial = serial;
    info->type = "342";
    info->name = "KV 342";
    auto m = std::make_shared<Measurement>(MeasurementArgs{.values = "#2,1,R" + std::to_string(level) + ",M50.1;",
                                                           .deviceInfo = info,
                                                           .general = "#1,F2:1,C1:1,D1s;",
                                                           .averaged = "#2,1,R44.0;",
                                                           .spectrumtype = "3",
                                                           .status = "1"});
    // The values must be parsed before the reading is handed out:
    // AReadingThatCannotBeStoredStaysInMemoryOnly shows that an unparsed one with values set by
    // hand is refused by the file.
    m->parse();
    return m;
}

// Gives a text to compare by, since a reading restored from the file is another object than the
// one put in, and comparing pointers would fail. A null reading becomes "empty".
std::string recordOf(const Reading& r) { return r ? replyText(r->get().toJson()) : "empty"; }

std::vector<std::string> recordsOf(const std::vector<Reading>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(recordOf(r));
    return out;
}

// Turns history entries back into readings first, so that their records can be compared with those
// of the readings that went in. A null entry stays an empty second.
std::vector<std::string> recordsOf(const std::vector<HistoryEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(recordOf(e ? e->reading() : nullptr));
    return out;
}

// Waits until the condition holds; the consumer thread works on its own.
bool eventually(const std::function<bool()>& condition) {
    // 2000 rounds of at least 5 ms give the other threads ten seconds or more before the test
    // fails; a condition that already holds returns without sleeping.
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more look, since the condition may have come true during the last sleep.
    return condition();
}

using Row = std::tuple<std::string, double, std::string>;

// Reads the file through a read-only connection of its own, so it works beside an open store as
// well as after stop(). The rowid breaks ties: rows with the same timestamp come in the order they
// were inserted. The value is taken as bytes because the compact form is not text.
std::vector<Row> rowsOf(const fs::path& file) {
    Database db(file, OpenMode::readOnly);
    Statement s = db.prepare("SELECT serial, timestamp, value FROM buffer ORDER BY timestamp, rowid");
    std::vector<Row> rows;
    while (s.step()) {
        const auto value = s.columnBlob(2);
        rows.emplace_back(s.columnText(0), s.columnDouble(1), std::string(value.begin(), value.end()));
    }
    return rows;
}

// Gives each test a log capture, an empty folder and a clock shared by every store the test opens.
// Opening a second store on the same folder therefore acts as a restart at whatever time the clock
// then shows. The starting time ends in .25, which a double holds exactly, so whole-second steps
// from it can be compared with EXPECT_EQ.
class LastValueContainerTest : public ::testing::Test {
protected:
    // A store on the test folder, once its cleanup thread has made its first
    // run (so that the thread does not consume a failure meant for a call).
    std::unique_ptr<LastValueContainer> open(std::chrono::milliseconds interval = 1h) {
        // Taken before the store exists, since an earlier store in the same test has already
        // raised the count.
        const int calls = clock->sourceCalls;
        auto store = std::make_unique<LastValueContainer>(dir.path(), clock, interval);
        // Two calls of the clock source are awaited: one from the run at creation and one from the
        // thread's first run. With the default interval the thread then rests for an hour, so a
        // failure set afterwards reaches the call under test.
        EXPECT_TRUE(eventually([&] { return clock->sourceCalls >= calls + 2; }));
        return store;
    }
    fs::path file() const { return dir / "buffer.db"; }

    CapturedLog log;
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000.25);
};

}  // namespace

TEST_F(LastValueContainerTest, QueuedReadingsBecomeLatestAndHistory) {
    auto store = open();
    const auto a1 = reading("A", 40.5);
    const auto b1 = reading("B", 41.5);
    const auto a2 = reading("A", 42.5);
    store->Queue.put(a1);
    store->Queue.put(b1);
    // The clock may move only once both readings are stored, or they would be dated a second later
    // than the rows checked below.
    ASSERT_TRUE(eventually([&] { return store->serials().size() == 2; }));
    clock->local = clock->local + 1;
    store->Queue.put(a2);
    // An empty queue alone is not enough, as the consumer may have taken the reading without
    // having stored it yet; so the latest reading is checked too.
    ASSERT_TRUE(eventually([&] { return store->Queue.size() == 0 && (*store)["A"] == a2; }));

    EXPECT_EQ((*store)["A"], a2);
    EXPECT_EQ((*store)["B"], b1);
    EXPECT_EQ(recordsOf(store->get_allBuffer("A")), recordsOf(std::vector<Reading>{a1, a2}));
    EXPECT_EQ(store->serials(), (std::vector<std::string>{"A", "B"}));

    // Not through the queue: the latest reading only.
    const auto placeholder = std::make_shared<Measurement>(MeasurementArgs{.deviceInfo = a1->context.deviceInfo});
    store->set("C", placeholder);
    EXPECT_EQ((*store)["C"], placeholder);
    EXPECT_TRUE(store->get_allBuffer("C").empty());

    // A reading marked disconnected on the queue changes nothing.
    auto gone = std::make_shared<Measurement>(MeasurementArgs{.deviceInfo = a1->context.deviceInfo, .disconnected = true});
    store->Queue.put(gone);
    // This reading serves as a marker. It was queued behind the disconnected one, so once it is
    // the latest of B, the other has been dealt with and any effect on A would show.
    const auto b2 = reading("B", 43.5);
    store->Queue.put(b2);
    ASSERT_TRUE(eventually([&] { return store->Queue.size() == 0 && (*store)["B"] == b2; }));
    EXPECT_EQ((*store)["A"], a2);
    EXPECT_EQ(store->get_allBuffer("A").size(), 2u);

    // Lookups.
    EXPECT_THROW((*store)["nobody"], std::out_of_range);
    // Unlike operator[], which throws for an unknown serial, latest() puts null in its place, so
    // results line up with the serials asked for.
    EXPECT_EQ(store->latest({"B", "nobody", "A"}), (std::vector<Reading>{b2, nullptr, a2}));
    EXPECT_TRUE(store->get_allBuffer("nobody").empty());
    auto numbered = reading("12345", 44.0);
    store->set("12345", numbered);
    // A serial given as a JSON number finds the same device as the one given as a string.
    EXPECT_EQ(store->get(Json(12345)), numbered);
    EXPECT_EQ(store->get(Json("12345")), numbered);

    // One row per entry, dated by the local clock when stored.
    store->stop();
    const auto rows = rowsOf(file());
    // The four rows are a1, b1, a2 and b2. The reading set directly for C and the disconnected one
    // left none. Sorted by time, a1 and b1 share the first second and a2 is third.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(std::get<0>(rows[0]), "A");
    EXPECT_EQ(std::get<1>(rows[0]), 1'700'000'000.25);
    EXPECT_EQ(std::get<0>(rows[2]), "A");
    EXPECT_EQ(std::get<1>(rows[2]), 1'700'000'001.25);
    EXPECT_EQ(std::get<2>(rows[2]), encodeStored(CompactEntry::of(a2, nullptr).get()));
}

TEST_F(LastValueContainerTest, HistoryIsPaddedFromTheLastReadingToNow) {
    auto store = open();
    const auto r = reading("A", 40.0);
    store->putBuffer(r, "A", 600.2);
    store->putBuffer(nullptr, "A", 601.2);
    store->putBuffer(nullptr, "A", 602.2);
    store->putBuffer(nullptr, "E", 601.0);
    store->putBuffer(nullptr, "E", 602.0);
    store->putBuffer(r, "L", 700.5);

    struct Case {
        const char* serial;
        double now;
        std::size_t size;
    };
    const Case cases[] = {
        {"A", 603.9, 6},   // the reading, two empties, three empties of padding
        {"A", 600.9, 3},   // less than a second since the reading
        {"E", 700.0, 2},   // empties only: unchanged
        {"L", 650.0, 1},   // local clock behind the reading
        {"A", 1e300, 3 + 3 * 3600},  // a clock gone astray pads at most three hours
    };
    for (const auto& c : cases) {
        clock->local = c.now;
        const auto list = store->get_allBuffer(c.serial);
        ASSERT_EQ(list.size(), c.size) << c.serial << " at " << c.now;
        EXPECT_EQ(list.front() == nullptr, c.serial == std::string("E"));
        for (std::size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i], nullptr);
        // The newest seconds alone are the end of the same list.
        for (const long long count : {-1LL, 0LL, 1LL, 2LL, 4LL, static_cast<long long>(c.size), 20000LL}) {
            const auto last = store->lastEntries(c.serial, count);
            ASSERT_TRUE(last.has_value());
            // Start of the expected tail. For a list of 6, a count of 4 starts at 2; a count of -1
            // gives 7, clamped to 6, so nothing is expected; 20000 clamps to 0 and the whole list
            // is expected.
            const auto from = static_cast<std::size_t>(std::clamp<long long>(static_cast<long long>(c.size) - count, 0,
                                                                              static_cast<long long>(c.size)));
            EXPECT_EQ(*last, std::vector<HistoryEntry>(list.begin() + static_cast<std::ptrdiff_t>(from), list.end()))
                << c.serial << " at " << c.now << ", last " << count;
        }
    }
    // An unknown serial gives no list at all here, whereas get_allBuffer gives an empty one.
    EXPECT_FALSE(store->lastEntries("nobody", 10).has_value());
}

// The gap runs from the last entry, empty or not, to the clock source: here from 5000.5, not from
// the reading at 4999.5. Whole seconds count, cut towards zero: 2.7 gives two entries, 0.7 none,
// and -1.5 is logged as -1 and adds none. The new entries keep the fraction of the last one, hence
// 5001.5 and 5002.5.
TEST_F(LastValueContainerTest, ConnectingFillsTheGapWithEmptyEntries) {
    struct Case {
        const char* what;
        double source;
        const char* line;
        std::vector<double> added;
    };
    const Case cases[] = {
        {"2.7 s", 5003.2, "missing 2 in buffer for S1, dbg vals n:5003.2 lts:5000.5", {5001.5, 5002.5}},
        {"0.7 s", 5001.2, "missing 0 in buffer for S1, dbg vals n:5001.2 lts:5000.5", {}},
        {"clock source behind", 4999.0, "missing -1 in buffer for S1, dbg vals n:4999.0 lts:5000.5", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        // The local clock stays behind all the entries, so the source is decided by ahead alone
        // and reads get no padding.
        clock->local = 4000;
        clock->ahead = c.source;
        LastValueContainer store(folder.path(), clock);
        store.putBuffer(reading("S1", 45.0), "S1", 4999.5);
        store.putBuffer(nullptr, "S1", 5000.5);
        store.deviceConnected("S1");

        EXPECT_TRUE(log.contains("INFO - lvc add device S1"));
        EXPECT_TRUE(log.contains(std::string("INFO - ") + c.line)) << c.line;

        clock->local = 4000;  // no padding in the read
        const auto history = store.get_allBuffer("S1");
        EXPECT_EQ(history.size(), 2 + c.added.size());
        store.stop();
        std::vector<double> rowsAdded;
        for (const auto& [serial, ts, value] : rowsOf(folder / "buffer.db")) {
            // Rows later than the last entry put in by hand can only come from filling the gap.
            if (ts > 5000.5) {
                EXPECT_EQ(value, "null");
                rowsAdded.push_back(ts);
            }
        }
        EXPECT_EQ(rowsAdded, c.added);
    }
}

// The cleanup thread's interval is an hour here, so rows that vanish within seconds are not the
// work of its regular run: connecting must have set it off. Connecting S1 also drops the old entry
// of S2, as memory is trimmed for every device.
TEST_F(LastValueContainerTest, ConnectingTrimsMemoryAtOnceAndLeavesTheFileToTheCleanupThread) {
    const double now = clock->local;
    auto store = open();
    store->putBuffer(reading("S1", 45.0), "S1", now - 4000);
    store->putBuffer(reading("S1", 46.0), "S1", now - 10);
    store->putBuffer(reading("S2", 47.0), "S2", now - 3700);
    store->deviceConnected("S1");
    clock->local = now - 7200;  // no padding
    EXPECT_EQ(store->get_allBuffer("S1").size(), 1u + 10u);  // the old entry gone, the gap filled
    EXPECT_TRUE(store->get_allBuffer("S2").empty());
    // Put back before waiting, because the clock source follows it: at now - 7200 no entry would
    // count as an hour old and the rows would stay.
    clock->local = now;
    // Soon after, the old rows of every serial are gone from the file too.
    EXPECT_TRUE(eventually([&] {
        const auto rows = rowsOf(file());
        return !rows.empty() && std::get<1>(rows.front()) == now - 10;
    }));
}

TEST_F(LastValueContainerTest, ConnectingWithoutHistoryAddsNothing) {
    auto store = open();
    // The source is 100 seconds ahead, so a gap would be seen if there were an entry to count
    // from. Without one nothing is added, and the serial does not even appear in serials().
    clock->ahead = clock->local + 100;
    store->deviceConnected("new");
    EXPECT_TRUE(log.contains("INFO - lvc add device new"));
    EXPECT_FALSE(log.contains("missing"));
    EXPECT_TRUE(store->get_allBuffer("new").empty());
    EXPECT_TRUE(store->serials().empty());

    // A clock source that fails reaches the caller before anything is added.
    store->putBuffer(reading("S1", 45.0), "S1");
    // A single failure is enough, since open() has waited until the cleanup thread is at rest and
    // deviceConnected is the next to ask the source.
    clock->failSource = 1;
    EXPECT_THROW(store->deviceConnected("S1"), std::runtime_error);
    EXPECT_EQ(store->get_allBuffer("S1").size(), 1u);
}

TEST_F(LastValueContainerTest, CleanupRemovesEntriesAnHourOld) {
    const double now = clock->local;
    auto store = open();
    const auto r = reading("S1", 45.0);
    store->putBuffer(r, "S1", now - 4000);
    store->putBuffer(r, "S1", now - 3600);    // exactly an hour: gone from memory, row kept until the next run
    store->putBuffer(r, "S1", now - 3599.5);
    store->putBuffer(r, "S2", now - 100);
    store->putBuffer(r, "S2", now - 5000);    // behind a younger entry: stays in memory
    store->putBuffer(r, "S3", now - 7200);

    // Memory and file differ in two ways. Memory drops an entry exactly an hour old, while the
    // file deletes only rows older than that. Memory is trimmed from the front and stops at the
    // first young entry, so the old one of S2 survives behind now - 100, while its row is deleted
    // by timestamp alone.
    store->_cleanup();
    // Reads the size with the clock set back and then restores it, so that later cleanups again
    // see the time as now.
    const auto sizeOf = [&](const char* serial) {
        clock->local = now - 7200;  // no padding
        const auto n = store->get_allBuffer(serial).size();
        clock->local = now;
        return n;
    };
    EXPECT_EQ(sizeOf("S1"), 1u);
    EXPECT_EQ(sizeOf("S2"), 2u);
    EXPECT_EQ(sizeOf("S3"), 0u);
    // S3 has lost its only entry but stays listed.
    EXPECT_EQ(store->serials(), (std::vector<std::string>{"S1", "S2", "S3"}));

    std::vector<double> kept;
    for (const auto& row : rowsOf(file())) kept.push_back(std::get<1>(row));
    EXPECT_EQ(kept, (std::vector<double>{now - 3600, now - 3599.5, now - 100}));

    // The clock source decides, not the local clock.
    clock->ahead = now + 3600;
    store->_cleanup();
    EXPECT_EQ(sizeOf("S1"), 0u);
    EXPECT_EQ(sizeOf("S2"), 0u);
    EXPECT_TRUE(rowsOf(file()).empty() || std::get<1>(rowsOf(file()).front()) >= now);
}

TEST_F(LastValueContainerTest, TheCleanupThreadGoesOnAfterAFailedRun) {
    const double now = clock->local;
    auto store = open(20ms);
    ASSERT_TRUE(eventually([&] { return clock->sourceCalls >= 2; }));  // the creation's run and the thread's first
    // Two failures in a row, so the thread has to outlast more than one bad run.
    clock->failSource = 2;
    ASSERT_TRUE(eventually([&] { return log.contains("ERROR - Error in the history cleanup: clock unreachable"); }));
    // Already more than an hour old when put in, so a later run that succeeds must remove it from
    // memory and file; that is the proof that the thread still works.
    store->putBuffer(reading("S1", 45.0), "S1", now - 3700);
    // The row may be written just after a run that already took the entry
    // from memory; the next run takes the row.
    EXPECT_TRUE(eventually([&] {
        // Without this step back, padding would make the list longer. It is undone at once, as a
        // cleanup at the earlier time would remove nothing.
        clock->local = now - 7200;
        const bool empty = store->get_allBuffer("S1").empty();
        clock->local = now;
        return empty && rowsOf(file()).empty();
    }));
    store->stop();
    EXPECT_TRUE(rowsOf(file()).empty());
}

TEST_F(LastValueContainerTest, TheHistorySurvivesARestart) {
    const double start = clock->local;
    const auto sound = reading("S1", 45.0);
    auto weather = std::make_shared<Measurement>(MeasurementArgs{.status = "1", .measurementType = MeasurementType::METEO});
    weather->context.deviceInfo->serial = "WS";
    weather->context.deviceInfo->name = "Weather station";
    // The value is set by hand and never parsed, yet this weather reading can be stored: it goes
    // into the file as JSON text instead of the compact form.
    weather->values[1] = {std::make_shared<WindSpeed>(3.5)};
    std::vector<std::string> before;
    {
        auto store = open();
        store->Queue.put(sound);
        // The first reading must be stored before the clock moves on, so that the three entries of
        // S1 lie one second apart.
        ASSERT_TRUE(eventually([&] { return store->get_allBuffer("S1").size() == 1; }));
        clock->local = start + 1;
        store->putBuffer(nullptr, "S1");
        clock->local = start + 2;
        store->Queue.put(reading("S1", 46.0));
        store->Queue.put(weather);
        store->stop();  // what is queued is stored before the consumer ends
        before = recordsOf(store->get_allBuffer("S1"));
        ASSERT_EQ(before.size(), 3u);
    }

    // The file as another program sees it: plain rows, the value a blob of
    // the compact form (first byte 02), "null" for an empty entry and JSON
    // text for the weather reading.
    std::FILE* cli = ::popen(("sqlite3 '" + file().string() + "' \"SELECT serial || ' ' || typeof(value) || ' ' || "
                              "hex(substr(value, 1, 1)) FROM buffer ORDER BY timestamp, rowid\"")
                                 .c_str(),
                             "r");
    ASSERT_NE(cli, nullptr);
    std::string listed;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, cli)) listed += chunk;
    ::pclose(cli);
    // 6E is the letter n that begins "null" and 7B is the brace that opens the JSON text. The
    // weather row comes last because it shares its time with the second reading but was queued
    // after it.
    EXPECT_EQ(listed, "S1 blob 02\nS1 blob 6E\nS1 blob 02\nWS blob 7B\n");

    // Ten minutes later.
    clock->local = start + 602;
    auto store = open();
    EXPECT_EQ(store->serials(), (std::vector<std::string>{"S1", "WS"}));
    clock->local = start + 2;  // no padding
    EXPECT_EQ(recordsOf(store->get_allBuffer("S1")), before);
    EXPECT_EQ(recordsOf(store->get_allBuffer("WS")), std::vector<std::string>{recordOf(weather)});
    // Only the history is read back. The latest reading stays unknown until a new one arrives.
    EXPECT_THROW((*store)["S1"], std::out_of_range);

    clock->local = start + 602;
    store->deviceConnected("S1");
    clock->local = start + 2;
    // The last entry restored is from start + 2 and the instrument connects at start + 602, so 600
    // empty seconds join the three old entries.
    EXPECT_EQ(store->get_allBuffer("S1").size(), 3u + 600u);
    EXPECT_TRUE(log.contains("INFO - init _cleanup lvc start"));
    EXPECT_TRUE(log.contains("INFO - init _cleanup lvc end"));
}

// The first store ends through its destructor alone, without stop(). That its serials are found
// again shows that the rows had still been written.
TEST_F(LastValueContainerTest, AfterTwoHoursOffTheHistoryIsGone) {
    {
        auto store = open();
        store->putBuffer(reading("S1", 45.0), "S1");
        store->putBuffer(nullptr, "S2");
    }
    clock->local = clock->local + 7200;
    auto store = open();
    // The serials are kept although the first cleanup has emptied their histories. Connecting then
    // finds no entry to measure a gap from and adds nothing.
    EXPECT_EQ(store->serials(), (std::vector<std::string>{"S1", "S2"}));
    EXPECT_TRUE(store->get_allBuffer("S1").empty());
    store->deviceConnected("S1");
    EXPECT_TRUE(store->get_allBuffer("S1").empty());
    store->stop();
    EXPECT_TRUE(rowsOf(file()).empty());
}

TEST_F(LastValueContainerTest, AReadingThatCannotBeStoredStaysInMemoryOnly) {
    auto odd = std::make_shared<Measurement>(MeasurementArgs{.deviceInfo = reading("S1", 1)->context.deviceInfo});
    odd->values[1] = {std::make_shared<Leq>(45.0)};  // values set by hand on an unparsed reading
    {
        auto store = open();
        store->Queue.put(odd);
        ASSERT_TRUE(eventually([&] { return store->get_allBuffer("S1").size() == 1; }));
        EXPECT_TRUE(eventually([&] { return log.contains("ERROR - Error saving to database: cannot store the value"); }));
        // The refusal concerns the file alone: the very same object is still the latest reading.
        // After a reopening nothing of it is left.
        EXPECT_EQ((*store)["S1"], odd);
    }
    auto store = open();
    EXPECT_TRUE(store->get_allBuffer("S1").empty());
}

TEST_F(LastValueContainerTest, UnreadableRowsAreSkipped) {
    {
        auto store = open();
        store->putBuffer(reading("S1", 45.0), "S1");
    }
    {
        // Written through a separate connection once the store has closed, so the bad row is met
        // only by the next start. That start drops this row and keeps the good one.
        Database db(file());
        Statement s = db.prepare("INSERT INTO buffer (serial, timestamp, value) VALUES ('S1', ?, 'not json')");
        s.bindDouble(1, clock->local + 0.5);
        s.step();
    }
    auto store = open();
    EXPECT_EQ(store->get_allBuffer("S1").size(), 1u);
    EXPECT_TRUE(log.contains("ERROR - Skipped 1 unreadable rows of " + file().string()));
}

// Each case spoils buffer.db in its own way and then expects the same outcome: the store starts
// empty, the old file lies beside it unchanged under a new name, and a fresh file takes new rows.
TEST_F(LastValueContainerTest, ADamagedFileIsMovedAside) {
    const auto damage = std::vector<std::pair<const char*, std::function<void(const fs::path&)>>>{
        {"not a database", [](const fs::path& f) { quorral::test::writeFile(f, std::string(4096, 'x')); }},
        {"a table of another form",
         [](const fs::path& f) { Database(f).exec("CREATE TABLE buffer (x INTEGER)"); }},
        {"pages overwritten",
         [this](const fs::path& f) {
             {
                 // The inner block closes the store before its file is overwritten, so the store
                 // cannot write to it afterwards.
                 auto store = open();
                 for (int i = 0; i < 200; ++i) store->putBuffer(reading("S1", i), "S1", clock->local + i);
             }
             std::string bytes = quorral::test::readFile(f);
             ASSERT_GT(bytes.size(), 3 * 4096u);
             // The first 8192 bytes stay as they were, so the file still begins like a real
             // database and the damage lies further in. The size check above makes sure that there
             // is something to overwrite.
             std::fill(bytes.begin() + 2 * 4096, bytes.end(), '\xff');
             quorral::test::writeFile(f, bytes);
         }},
    };
    int damaged = 0;
    for (const auto& [what, spoil] : damage) {
        SCOPED_TRACE(what);
        // Clears what the case before left, including its file moved aside; otherwise more than
        // one would be found below.
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
        spoil(file());
        const std::string spoiled = quorral::test::readFile(file());

        auto store = open();
        EXPECT_TRUE(store->serials().empty());
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename().string().starts_with("buffer.db.damaged-")) aside.push_back(entry.path());
        }
        ASSERT_EQ(aside.size(), 1u);
        // Byte for byte the same: the damaged file is renamed, not repaired or cut, so its
        // contents can still be examined.
        EXPECT_TRUE(quorral::test::readFile(aside.front()) == spoiled);
        int lines = 0;
        for (const auto& line : log.lines()) {
            lines += line.starts_with("ERROR - The history file " + file().string() + " is damaged");
        }
        // The log runs on through all the cases, so the expected number grows by one each time: 1,
        // 2, 3.
        EXPECT_EQ(lines, ++damaged);

        store->putBuffer(reading("S2", 45.0), "S2");
        store->stop();
        EXPECT_EQ(rowsOf(file()).size(), 1u);
    }
}

// Four threads each put 300 readings and, at every tenth, an empty entry: 330 entries per serial
// and 1320 rows in all. Reads in between make sure that a lookup during the writing disturbs
// nothing.
TEST_F(LastValueContainerTest, ManyProducersLoseNothing) {
    auto store = open();
    constexpr int producers = 4;
    constexpr int each = 300;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            const std::string serial = "P" + std::to_string(p);
            for (int i = 0; i < each; ++i) {
                store->put(reading(serial, i));
                if (i % 10 == 0) store->putEmpty(serial);
                if (i % 50 == 0) (void)store->get_allBuffer(serial);
            }
        });
    }
    // All producers must be done before the stop, because a reading put after it is dropped.
    for (auto& t : threads) t.join();
    store->stop();
    for (int p = 0; p < producers; ++p) {
        const auto list = store->get_allBuffer("P" + std::to_string(p));
        EXPECT_EQ(list.size(), static_cast<std::size_t>(each + each / 10));
        // The readings of one producer keep their order.
        std::vector<std::string> values;
        for (const auto& r : list) {
            if (r) values.push_back(std::string(r->strvalue()));
        }
        ASSERT_EQ(values.size(), static_cast<std::size_t>(each));
        // The serial is not part of strvalue, so a reading for "x" with the same level gives the
        // text expected last.
        EXPECT_EQ(values.back(), reading("x", each - 1)->strvalue);
    }
    EXPECT_EQ(rowsOf(file()).size(), static_cast<std::size_t>(producers * (each + each / 10)));
    store->put(reading("late", 1));  // dropped after the stop
    EXPECT_EQ(store->Queue.size(), 0u);
}

TEST_F(LastValueContainerTest, MissedSecondsAreStampedEachWithItsOwnSecond) {
    const double t = clock->local;
    auto store = open();
    store->putBuffer(reading("S1", 45.0), "S1", t);
    // The poll that overran stored its reading first (76.2 s later), then its 75 missed seconds.
    clock->local = t + 76.2;
    store->Queue.put(reading("S1", 46.0));
    // Until the new reading is stored, padding makes the list 77 long, one reading and 76 empty
    // seconds. A size of 2 therefore means that both readings are in and nothing is padded.
    ASSERT_TRUE(eventually([&] { return store->get_allBuffer("S1").size() == 2; }));
    // These empties arrive after the reading at t + 76.2 but belong before it: they take the
    // seconds t + 1 to t + 75, in memory as well as in the file.
    for (int i = 0; i < 75; ++i) store->putEmpty("S1");
    // A poll that gave no reading at all, two seconds missed.
    clock->local = t + 78.7;
    // Here no reading closed the gap, so the seconds are counted on from the last entry at 76.2
    // and become 77.2 and 78.2, not the time of the call.
    store->putEmpty("S1");
    store->putEmpty("S1");
    store->stop();

    std::vector<double> stamps;
    std::vector<bool> empty;
    for (const auto& [serial, ts, value] : rowsOf(file())) {
        stamps.push_back(ts - t);
        empty.push_back(value == "null");
    }
    ASSERT_EQ(stamps.size(), 79u);
    for (int i = 1; i <= 75; ++i) {
        // Whole seconds from t are exact in a double; 76.2 is not, so the stamps after these are
        // compared with a tolerance.
        EXPECT_EQ(stamps[i], i);
        EXPECT_TRUE(empty[i]);
    }
    EXPECT_NEAR(stamps[76], 76.2, 1e-6);
    EXPECT_FALSE(empty[76]);
    EXPECT_NEAR(stamps[77], 77.2, 1e-6);
    EXPECT_NEAR(stamps[78], 78.2, 1e-6);
    clock->local = t;  // no padding
    const auto history = store->get_allBuffer("S1");
    ASSERT_EQ(history.size(), 79u);
    EXPECT_TRUE(history[76] != nullptr);  // in memory in the same order
}

// Whatever thread records an entry (a poll's missed seconds, a connected
// instrument's gap, putBuffer, the cleanup), buffer.db is written by the
// store thread alone, each row as its entry went into the history.
TEST_F(LastValueContainerTest, OnlyTheStoreThreadWritesTheFile) {
    quorral::test::FullDiskVfs disk;
    // Static, so that the hook below can use them without capturing anything. The lock is needed
    // because the hook runs on whichever thread writes.
    static std::mutex lock;
    static std::vector<std::string> writers;
    const double t = clock->local;
    auto store = open();
    store->putBuffer(reading("S1", 45.0), "S1", t - 10.5);
    disk.beforeWrite = [] {
        // Linux limits a thread name to 15 characters and a closing zero, so 16 bytes always hold
        // it.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard guard(lock);
        writers.emplace_back(name);
    };
    store->deviceConnected("S1");  // ten empty seconds up to now
    store->Queue.put(reading("S1", 46.0));
    // One reading, ten empty seconds of the gap and the new reading make 12.
    ASSERT_TRUE(eventually([&] { return store->get_allBuffer("S1").size() == 12; }));
    clock->local = t + 2.5;
    store->putEmpty("S1");  // a poll that overran by two seconds
    store->putEmpty("S1");
    store->_cleanup();
    store->putBuffer(reading("S1", 47.0), "S1");
    disk.beforeWrite = nullptr;
    store->stop();

    {
        std::lock_guard guard(lock);
        // Without this check the count below would also pass if the hook had never run.
        ASSERT_FALSE(writers.empty());
        EXPECT_EQ(std::count(writers.begin(), writers.end(), "store"), static_cast<long>(writers.size()));
    }
    std::vector<std::pair<double, bool>> rows;
    for (const auto& [serial, ts, value] : rowsOf(file())) rows.emplace_back(ts - t, value == "null");
    std::vector<std::pair<double, bool>> expected{{-10.5, false}};
    // The gap begins at t - 10.5, so its ten seconds are -9.5 to -0.5, counted here from i = 9
    // down to 0. The later missed seconds, 1 and 2, go on from the reading at 0.
    for (int i = 9; i >= 0; --i) expected.emplace_back(-0.5 - i, true);
    expected.insert(expected.end(), {{0, false}, {1, true}, {2, true}, {2.5, false}});
    EXPECT_EQ(rows, expected);
}

TEST_F(LastValueContainerTest, AFileThatCannotBeOpenedLeavesTheHistoryInMemoryUntilItCan) {
    fs::create_directory(file());  // not a file SQLite can open
    // With 0 ms as the last argument the file is tried again at every write, so the test need not
    // wait for a retry.
    auto store = std::make_unique<LastValueContainer>(dir.path(), clock, 1h, 0ms);
    EXPECT_FALSE(store->fileOpen());
    EXPECT_TRUE(log.contains("ERROR - The recent-values store cannot be opened: "));
    store->putBuffer(reading("S1", 45.0), "S1");
    store->putEmpty("S1");
    EXPECT_EQ(store->get_allBuffer("S1").size(), 2u);

    fs::remove(file());
    clock->local = clock->local + 2;
    // This write is what makes the store try the file again. Once it opens, the two entries held
    // in memory are written along with this one, hence three rows.
    store->Queue.put(reading("S1", 46.0));
    ASSERT_TRUE(eventually([&] { return store->fileOpen(); }));
    store->stop();
    EXPECT_EQ(rowsOf(file()).size(), 3u);  // the history held in memory, then written
}

TEST_F(LastValueContainerTest, RowsAFullDiskRefusedAreWrittenOnceItTakesThemAgain) {
    quorral::test::FullDiskVfs disk;
    const double t = clock->local;
    std::vector<double> expected;
    {
        // Tried again at every write.
        auto store = std::make_unique<LastValueContainer>(dir.path(), clock, 1h, 0ms);
        // Keeps the expected times in step with what is put in. Entries that take another way in,
        // or that must not reach the file, are handled separately.
        const auto put = [&](double at) {
            store->putBuffer(reading("S1", at - t), "S1", at);
            expected.push_back(at - t);
        };
        put(t);
        disk.full = true;
        for (int i = 1; i <= 4; ++i) put(t + i);
        clock->local = t + 7;
        for (int i = 0; i < 3; ++i) store->putEmpty("S1");  // written together, after the held rows
        store->waitForTheFile();  // tried while the disk is still full
        for (int i = 5; i <= 7; ++i) expected.push_back(i);
        disk.full = false;
        put(t + 8);
        // One row from before the disk filled up, four refused readings, three refused empties and
        // the one that got through: 9. The seven refused ones are the number in the first log line
        // below.
        EXPECT_EQ(rowsOf(file()).size(), 9u);  // the full disk lost nothing

        // Refused until the stop: written then, but for those the history
        // dropped meanwhile.
        disk.full = true;
        put(t + 9);
        // The clock stands at t + 7, so this entry is already seven seconds past its time to live.
        // The cleanup makes its held row fall away, and so the second log line counts one row, not
        // two, and expected does not get this time.
        store->putBuffer(reading("S1", -1), "S1", t - LastValueContainer::ttl);
        store->_cleanup();
        disk.full = false;
        store->stop();
    }
    std::vector<double> stored;
    for (const auto& [serial, ts, value] : rowsOf(file())) stored.push_back(ts - t);
    EXPECT_EQ(stored, expected);
    const auto lines = log.lines();
    // Two errors for the two spells of a full disk, however many writes were refused in each.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR - Error saving to database: database or disk is full"), 2);
    EXPECT_TRUE(log.contains("INFO - Wrote the rows of the history that " + file().string() + " had refused (7)"));
    EXPECT_TRUE(log.contains("INFO - Wrote the rows of the history that " + file().string() + " had refused (1)"));
}

TEST_F(LastValueContainerTest, RowsHeldBackOverManyRefusedTriesAreWrittenAsTheyWere) {
    // More rows than one part of a write, refused again and again: each try
    // must leave the rows it could not write as they were.
    quorral::test::FullDiskVfs disk;
    const double t = clock->local;
    // Two full parts and a remainder, so that the held rows have to be written in several parts.
    const int held = 2 * static_cast<int>(HistoryWriter::partSize) + 100;
    {
        auto store = std::make_unique<LastValueContainer>(dir.path(), clock, 1h, 0ms);
        disk.full = true;
        for (int i = 0; i < held; ++i) store->putBuffer(reading(i % 2 ? "S1" : "S2", i % 90), i % 2 ? "S1" : "S2", t + i);
        disk.full = false;
        store->putBuffer(reading("S1", 1.0), "S1", t + held);
        store->stop();
    }
    const auto rows = rowsOf(file());
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(held + 1));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [serial, ts, value] = rows[i];
        // Even rows belong to S2 and odd ones to S1. The very last row has an even index too,
        // since held is even, but it was put in for S1 and needs its own condition.
        const std::string expected = i % 2 || i == rows.size() - 1 ? "S1" : "S2";
        ASSERT_EQ(serial, expected) << "row " << i;
        ASSERT_EQ(ts, t + static_cast<double>(i));
        const auto entry = decodeStored(value);
        ASSERT_TRUE(entry && entry->layout()) << "row " << i;
        // The serial inside the stored value must agree with the serial column; a row mixed up
        // with its neighbour during the retries would show here.
        ASSERT_EQ(entry->layout()->deviceInfo->serial, expected);
    }
    LastValueContainer again(dir.path(), clock);
    EXPECT_FALSE(log.contains("unreadable rows"));
    EXPECT_EQ(again.get_allBuffer("S1").size() + again.get_allBuffer("S2").size(), static_cast<std::size_t>(held + 1));
}

TEST_F(LastValueContainerTest, DamageFoundWhileWritingMovesTheFileAsideAndKeepsTheHistory) {
    const double now = clock->local;
    {
        // Old rows that the cleanup deletes leave free pages behind.
        auto store = open();
        for (int i = 0; i < 300; ++i) store->putBuffer(reading("S0", i), "S0", now - 5000 + i);
        store->_cleanup();
    }
    {
        // The list of free pages points past the end of the file; the
        // start-up read does not touch it.
        std::string bytes = quorral::test::readFile(file());
        ASSERT_GT(bytes.size(), 40u);
        ASSERT_NE(bytes.substr(36, 4), std::string(4, '\0'));  // there are free pages
        // The free list starts at the page whose number, highest byte first, stands at offset 32.
        // 0x000fffff is page 1,048,575, far beyond this small file. The length 4 must be given:
        // the literal begins with a zero byte, so without it the string would be empty and replace
        // would shorten the file.
        bytes.replace(32, 4, std::string("\x00\x0f\xff\xff", 4));
        quorral::test::writeFile(file(), bytes);
    }
    auto store = open();
    // The start-up read succeeds, so the damage only comes to light when new rows need a page from
    // the free list.
    for (int i = 0; i < 60; ++i) store->putBuffer(reading("S1", i), "S1", now + i);
    store->stop();
    EXPECT_TRUE(log.contains("ERROR - Error saving to database: database disk image is malformed"));
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        // A write-ahead log moved along with the file has the same prefix and is left out, so that
        // only the database itself is counted.
        aside += entry.path().filename().string().starts_with("buffer.db.damaged-") &&
                 !entry.path().filename().string().ends_with("-wal");
    }
    EXPECT_EQ(aside, 1);
    // All 60 rows are there, whether they were put in before or after the damage was met: the
    // fresh file is filled from memory, not from the old one.
    EXPECT_EQ(rowsOf(file()).size(), 60u);  // every entry in memory, in the fresh file
}

TEST_F(LastValueContainerTest, DamageInTheWriteAheadLogIsLogged) {
    TempDir copy;
    {
        // The copy is made while the store is open, since SQLite normally folds the write-ahead
        // log into the file and deletes it when the last connection closes.
        auto store = open();
        for (int i = 0; i < 20; ++i) store->putBuffer(reading("S1", i), "S1", clock->local + i);
        // A copy as a crash leaves it: the file and its write-ahead log.
        fs::copy_file(file(), copy / "buffer.db");
        std::string wal = quorral::test::readFile(dir / "buffer.db-wal");
        ASSERT_GT(wal.size(), 3 * 4096u);
        // Inverting changes every byte for certain, whatever it held. The size check above ensures
        // that bytes 8192 to 8255 lie inside the log.
        for (std::size_t i = 2 * 4096; i < 2 * 4096 + 64; ++i) wal[i] = static_cast<char>(~wal[i]);
        quorral::test::writeFile(copy / "buffer.db-wal", wal);
    }
    LastValueContainer store(copy.path(), clock);
    EXPECT_TRUE(log.contains("ERROR - The write-ahead log " + (copy / "buffer.db-wal").string() +
                             " of the history file is damaged (frame "));
    // Only the copy was altered; the log of the first store must not be reported.
    EXPECT_FALSE(log.contains("ERROR - The write-ahead log " + (dir / "buffer.db-wal").string()));
}

TEST_F(LastValueContainerTest, ItsTwoThreadsAreNamedAndEndWithTheStop) {
    // Lists the names of all threads of this process, as Linux shows them under /proc. Each name
    // ends with a line break there, which is cut off so that it can be compared.
    const auto names = [] {
        std::vector<std::string> out;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::string name = quorral::test::readFile(task.path() / "comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            out.push_back(name);
        }
        return out;
    };
    const auto count = [&](const std::string& name) {
        const auto all = names();
        return std::count(all.begin(), all.end(), name);
    };
    // Counted before the store is opened, so the checks are on the difference and do not depend on
    // other threads of the same name.
    const auto before = std::make_pair(count("store"), count("store-cleanup"));
    auto store = open();
    EXPECT_TRUE(eventually([&] { return count("store") == before.first + 1; }));  // named as it starts
    EXPECT_TRUE(eventually([&] { return count("store-cleanup") == before.second + 1; }));
    const auto start = std::chrono::steady_clock::now();
    store->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // its hourly wait ends at once
    // Checked without waiting: stop() must not return before both threads have ended.
    EXPECT_EQ(count("store"), before.first);
    EXPECT_EQ(count("store-cleanup"), before.second);
}
