#pragma once
// The recent-values store: the latest reading of every instrument, and per
// instrument a history of about one entry a second (a reading, or empty for
// a second without one) in memory and in buffer.db in the data folder.
// Readings arrive on the input queue, which one consumer thread drains,
// storing all it finds queued with one commit (a reading is the latest once
// it is in the history in memory, before its row is written); a second
// thread trims the history every hour. Entries leave the history only at a cleanup, once
// they are an hour old, so it holds between one and two hours. The history
// comes back from buffer.db after a restart; the latest readings do not.
//
// The latest readings are kept whole; the history keeps compact entries
// (CompactEntry) and makes a reading again when one is asked for.
//
// The store thread (the consumer) is the one writer of buffer.db. What
// other threads record (the empty entries of missed seconds, a connected
// instrument's gap, putBuffer) goes into the history in memory at once and
// leaves its rows to the store thread, woken for them, which writes them
// with the readings in the order they went in; the cleanup's deletion of
// old rows is handed to it the same way. A poll thus never waits for the
// file. The file is written by HistoryWriter (historyWriter.h), which also
// says what happens on a full disk, a file out of reach or a damaged one.
#include "common/json.h"
#include "Measurement/compactEntry.h"
#include "Measurement/currentTime.h"
#include "Measurement/historyDatabase.h"
#include "Measurement/historyWriter.h"
#include "Measurement/readingQueue.h"
#include "Measurement/recentValues.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <exception>
#include <future>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorral {

class Measurement;

// The clocks of the store, in seconds since 1970-01-01 00:00:00 UTC.
class StoreClock {
public:
    virtual ~StoreClock() = default;
    // The computer's clock: dates the entries and pads get_allBuffer.
    virtual double localNow() = 0;
    // The clock source: "now" of the cleanup and of the gap filling; never
    // behind localNow.
    virtual double sourceNow() = 0;
    // Ends a sourceNow under way at once; called when the store stops.
    virtual void stop() {}
};

// The computer's clock and CurrentTime with the installation's servers.
// The servers' time is asked again when the last answer is older than
// sourceReuse, and carried forward by the steady clock meanwhile: the
// instruments connecting at a start ask for it together, one query serves
// them all (a call that comes during a query waits for its answer).
class SystemStoreClock final : public StoreClock {
public:
    static constexpr std::chrono::seconds sourceReuse{60};

    SystemStoreClock() = default;
    explicit SystemStoreClock(std::unique_ptr<CurrentTime> source) : source_(std::move(source)) {}
    double localNow() override;
    double sourceNow() override;
    void stop() override { source_->stop(); }

private:
    std::unique_ptr<CurrentTime> source_ = std::make_unique<CurrentTime>();
    std::mutex queryLock_;
    // The servers' last answer (none: no server answered) and when it came.
    std::optional<std::chrono::system_clock::time_point> answer_;
    std::optional<std::chrono::steady_clock::time_point> answeredAt_;
};

class LastValueContainer final : public RecentValues {
public:
    using Reading = std::shared_ptr<const Measurement>;

    // Age in seconds from which a cleanup removes an entry.
    static constexpr double ttl = 3600;
    static constexpr std::chrono::milliseconds defaultCleanupInterval = std::chrono::hours(1);
    static constexpr std::chrono::milliseconds defaultFileRetryInterval = std::chrono::seconds(30);
    // The most readings the consumer stores with one commit.
    static constexpr std::size_t drainSize = 512;
    // How long the consumer lets readings gather after the first one of a
    // drain arrives: instruments polled in step then share one commit, at
    // the price of this much delay before a reading is the latest.
    static constexpr std::chrono::milliseconds gatherTime{50};

    // The process-wide store in the data folder, made by the first call
    // (which loads the history and starts the threads); calls that come while
    // it is being made wait for it. It is also the store behind
    // recentValues(). Throws when the store cannot be made; the next call
    // tries again.
    static LastValueContainer& instance();

    // A store on buffer.db in dataFolder with its own clocks: loads the
    // history, runs a cleanup and starts the cleanup thread (a cleanup every
    // cleanupInterval) and the consumer thread. A damaged buffer.db is moved
    // aside and a fresh one made; a file that cannot be opened leaves the
    // store in memory only (an error line), tried again every retryInterval.
    // A failure of the clock in the first cleanup throws.
    LastValueContainer(const std::filesystem::path& dataFolder, std::shared_ptr<StoreClock> clock,
                       std::chrono::milliseconds cleanupInterval = defaultCleanupInterval,
                       std::chrono::milliseconds retryInterval = defaultFileRetryInterval);
    // Stops the store.
    ~LastValueContainer() override;
    LastValueContainer(const LastValueContainer&) = delete;
    LastValueContainer& operator=(const LastValueContainer&) = delete;

    // Input. The consumer stores each reading not marked disconnected in the
    // history of its context's serial, then makes it that serial's latest
    // reading; a reading marked disconnected is ignored.
    ReadingQueue Queue;

    // The latest reading of serial; throws std::out_of_range when there is
    // none.
    Reading operator[](const std::string& serial) const;
    // The latest readings of serials, in their order, taken at once; null
    // for a serial that has none.
    std::vector<Reading> latest(const std::vector<std::string>& serials) const;
    // What operator[] throws for a serial without a latest reading.
    static std::out_of_range noLatestReading(const std::string& serial);
    // The latest reading of device in its text form (a number as its digits).
    Reading get(const Json& device) const;
    // Sets or replaces the latest reading of serial (no history entry).
    void set(const std::string& serial, Reading reading);

    // Appends (timestamp, value) to the history of serial, timestamp being
    // the computer's clock now when not given, and waits until the store
    // thread has written its row (and every row before it). A value that
    // cannot be stored or a failed write is logged ("Error saving to
    // database: ..."); the entry then stays in memory only.
    void putBuffer(Reading value, const std::string& serial, std::optional<double> timestamp = std::nullopt);
    // Waits until the store thread has handled the rows asked of it before
    // the call (written, or held back by a file that refuses them).
    void waitForTheFile();

    // Runs a cleanup, then fills the history of device from its last entry up
    // to the clock source's now with empty entries, one a second; their rows
    // are the store thread's. Failures of the cleanup or the clock come
    // through before anything is added. The cleanup's file step is asked
    // for by the cleanup thread, soon after (at most one every
    // fileCleanupSpacing for all instruments connecting meanwhile).
    void deviceConnected(const std::string& device) override;

    // The history of serial, oldest first, an empty entry as null, followed
    // by one null for every whole second from the last entry holding a
    // reading to the computer's clock now. Empty for an unknown serial.
    // Each entry makes its reading when asked (reading()).
    std::vector<HistoryEntry> get_allBuffer(const std::string& serial) const;
    // The newest `count` items of get_allBuffer(serial) (all when it has
    // fewer; none for a count of 0 or below), copying only those; none at
    // all for a serial whose history is empty or unknown.
    std::optional<std::vector<HistoryEntry>> lastEntries(const std::string& serial, long long count) const;

    // Whether buffer.db is open (false while the history is in memory only).
    bool fileOpen() const;

    // The serials that have a history, in the order they were first recorded.
    std::vector<std::string> serials() const;

    // Removes the entries that are ttl seconds old or older by the clock
    // source, from memory and then from buffer.db (by the store thread, once
    // it has written the rows asked of it before). Serials stay. Throws on a
    // failure of the clock or the file.
    void _cleanup();
    // The least time between two deletions of old rows that connecting
    // instruments ask for; those asked for meanwhile are done as one.
    static constexpr std::chrono::seconds fileCleanupSpacing{10};

    // Ends the two threads (the consumer after storing what is queued) and
    // waits for them. Puts are dropped afterwards. Safe to call more than once.
    void stop();

    // RecentValues.
    void put(std::shared_ptr<const Measurement> reading) override { Queue.put(std::move(reading)); }
    void setLatest(const std::string& serial, std::shared_ptr<const Measurement> reading) override {
        set(serial, std::move(reading));
    }
    // An empty entry for a second the instrument missed, stamped with the
    // second it stands for: one second after the entry before it. The
    // missed seconds of a poll lie before the reading of that poll, so
    // when that reading has just been stored they go in before it. Its row
    // is left to the store thread.
    void putEmpty(const std::string& serial) override;

private:
    struct Entry {
        double timestamp;
        HistoryEntry value;
    };
    using History = std::deque<Entry>;
    using Rows = HistoryWriter::Rows;

    // What the store thread has yet to do to buffer.db.
    struct FileWork {
        Rows rows;                            // of entries in memory, in the order they went in
        std::optional<double> deleteBefore;   // old rows to delete, after the rows
        std::vector<std::promise<void>> written;  // callers waiting for the rows
        std::vector<std::promise<void>> deleted;  // ... for the deletion (its failure)
    };
    // Before the store thread runs, its work is done by the thread making the
    // store; once it has taken its last work, none is taken.
    enum class Writing { byCreator, byStoreThread, stopped };

    void _init();
    void loadFile();
    void _cleanup_loop(std::stop_token stop);
    // The memory step of a cleanup; gives the clock source's now.
    double trimMemory();
    // The file step of a cleanup: the rows before limit, deleted by the
    // store thread (by this thread while the store is being made).
    void cleanFile(double limit);
    // Asks the cleanup thread for the file step up to limit.
    void fileCleanupDue(double limit);
    void Load_Devices_Loop();
    History& historyOf(const std::string& serial);  // under _lock
    // The compact entry of a reading, sharing the layout of the serial's last one.
    HistoryEntry compact(const std::string& serial, const Reading& reading);
    // The whole history, for the writer's fresh file, under _lock; the rows
    // waiting for the store thread are in it and leave its work.
    std::vector<HistoryWriter::Entry> wholeHistory();
    // Under _lock: rows of entries just put in memory, for the store thread
    // (none once it has stopped).
    void addRows(Rows rows);
    // Under _lock: what tells that the rows asked for so far are handled;
    // none while there is no store thread to wait for.
    std::future<void> rowsWritten();
    // Wakes the store thread and waits for `done` (none: no wait); throws
    // what the work it stands for threw.
    void waitFor(std::future<void> done);
    // Writes what the store thread took (the rows, then the deletion) and
    // tells those who wait.
    void writeFile(FileWork work);

    std::shared_ptr<StoreClock> clock_;
    std::chrono::milliseconds cleanup_interval;

    mutable std::shared_mutex lastvalLock_;
    std::unordered_map<std::string, Reading> _lastval;

    mutable std::mutex _lock;
    std::unordered_map<std::string, History> _buffer;
    std::vector<std::string> order_;  // the keys of _buffer as first recorded
    std::unordered_map<std::string, CompactEntry::Layout> layouts_;  // the last layout per serial

    // buffer.db; never called while _lock is held.
    HistoryWriter writer_;
    FileWork fileWork_;  // under _lock
    Writing writing_ = Writing::byCreator;  // under _lock

    std::once_flag stopOnce_;
    std::mutex stopLock_;                   // guards fileCleanupLimit_
    std::condition_variable_any stopSignal_;  // wakes the cleanup thread
    std::optional<double> fileCleanupLimit_;  // a file step asked of the cleanup thread
    // The threads of the store, "store-cleanup" and "store" (the consumer);
    // stop() ends and joins them.
    std::jthread _cleanup_thread;
    std::jthread consumer_;
};

}  // namespace quorral
