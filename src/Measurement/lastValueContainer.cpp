/*
 * Keeps each instrument's latest reading and its recent history in memory, and mirrors the history
 * to a database file. Readings come through Queue to the store thread, which appends them to the
 * history, publishes them as latest and only then writes the file. Other threads change the
 * history under _lock but leave their rows and delete limits in fileWork_ for the store thread,
 * and some wait on a future for the result. A cleanup thread trims memory at intervals and asks
 * for old rows to be deleted. writing_ says who serves the file: the creator during start-up, then
 * the store thread, and after the stop no one takes new work.
 */
#include "Measurement/lastValueContainer.h"
#include "common/threadName.h"

#include "Measurement/entryDecoder.h"
#include "Measurement/measurement.h"
#include "Measurement/storedMeasurement.h"
#include "constants.h"
#include "logger.h"
#include "common/valueText.h"


#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <span>
#include <stdexcept>
#include <utility>

namespace quorral {

namespace {

// No history holds more than two hours; a fill or a gap longer than this
// comes from a clock that jumped, and is cut to it rather than filling
// memory with millions of empty entries.
constexpr long long maxFill = 3 * 3600;

// Whole seconds of d, cut toward zero; 0 for NaN, bounded for infinities.
long long wholeSeconds(double d) {
    if (std::isnan(d)) return 0;
    // Converting a double outside the range of long long is undefined, hence the clamp first. 2.9
    // gives 2 and -1.7 gives -1.
    return static_cast<long long>(std::trunc(std::clamp(d, -1e15, 1e15)));
}

// The stored text of an empty entry.
const std::string& emptyText() {
    // Encoded once, at first use, since a long gap needs the same text for thousands of rows.
    static const std::string text = encodeStored(nullptr);
    return text;
}

// The shortest fixed-point text that reads back as d, with at least one
// digit after the point ("5003.2", "5001.0").
std::string fixedText(double d) {
    // Large enough for the fixed form of any double, which stays below 400 characters, so the
    // result's error code needs no check.
    char buffer[512];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    // Infinities and NaN come out as words and get no ".0".
    if (std::isfinite(d) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace

// ---- clocks ----------------------------------------------------------------

double SystemStoreClock::localNow() { return systemTimeNow(); }

// The source's answer is reused for sourceReuse and moved on by the steady clock, which does not
// jump when the computer's clock is set. An answer of 1000 got 3 s ago gives 1003; if the
// computer's clock says 1005 by then, the result is 1005.
double SystemStoreClock::sourceNow() {
    using Steady = std::chrono::steady_clock;
    std::chrono::system_clock::time_point source;
    {
        // Held during the query too, so callers arriving meanwhile wait and share the one answer.
        std::lock_guard lock(queryLock_);
        if (!answeredAt_ || Steady::now() - *answeredAt_ >= sourceReuse) {
            const auto ntp = source_->ntpTimePoint();
            // The lack of an answer is remembered as well, so a silent source is not asked again
            // on each call.
            answer_ = ntp == CurrentTime::TimePoint::min() ? std::nullopt : std::optional(ntp);
            // Read after the query has returned, so the time spent waiting is not added to the
            // answer.
            answeredAt_ = Steady::now();
        }
        source = answer_ ? *answer_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                          Steady::now() - *answeredAt_)
                         : CurrentTime::TimePoint::min();
    }
    return std::chrono::duration<double>(std::max(source, std::chrono::system_clock::now()).time_since_epoch())
        .count();
}

// ---- life --------------------------------------------------------------------

LastValueContainer& LastValueContainer::instance() {
    // The inner static makes creating and installing the store one step that happens once, even
    // when several threads come first together. If the constructor throws, the next call tries
    // again.
    static LastValueContainer& store = []() -> LastValueContainer& {
        static LastValueContainer created(constants().basePath, std::make_shared<SystemStoreClock>());
        setRecentValues(&created);
        return created;
    }();
    return store;
}

LastValueContainer::LastValueContainer(const std::filesystem::path& dataFolder, std::shared_ptr<StoreClock> clock,
                                       std::chrono::milliseconds cleanupInterval,
                                       std::chrono::milliseconds retryInterval)
    : clock_(std::move(clock)),
      cleanup_interval(cleanupInterval),
      writer_(dataFolder / "buffer.db", retryInterval, [this] { return wholeHistory(); }) {
    // Runs after every member is built, because the threads it starts and the writer's callback
    // use them all.
    _init();
}

LastValueContainer::~LastValueContainer() {
    stop();
    try {
        // Only the installed store takes itself out, so one made beside it leaves the shared one
        // in place.
        if (&recentValues() == this) setRecentValues(nullptr);
    } catch (...) {
        // none installed
    }
}

// The order matters. Loading and the first cleanup use the writer directly while no other thread
// exists; writing_ changes before the threads start, because the cleanup thread runs a cleanup at
// once and must then leave the file to the store thread.
void LastValueContainer::_init() {
    loadFile();

    logger().info("init _cleanup lvc start");
    _cleanup();
    logger().info("init _cleanup lvc end");

    {
        std::lock_guard lock(_lock);
        writing_ = Writing::byStoreThread;
    }
    try {
        _cleanup_thread = std::jthread([this](std::stop_token stop) { _cleanup_loop(stop); });
        consumer_ = std::jthread([this] { Load_Devices_Loop(); });
    } catch (...) {
        // No destructor runs for a constructor that throws. If only the cleanup thread started, it
        // may be waiting for a deletion that no store thread will do, and stop() answers that
        // wait.
        stop();
        throw;
    }
}

// Everything is built in local containers and moved into the members only after a whole load, so a
// failed load leaves the store empty rather than half filled.
void LastValueContainer::loadFile() {
    std::unordered_map<std::string, History> loaded;
    std::unordered_map<std::string, CompactEntry::Layout> layouts;
    std::vector<std::string> order;
    std::vector<std::pair<History*, CompactEntry::Layout*>> histories;  // by position in order
    long long unreadable = 0;
    std::string firstProblem;
    {
        OrderedEntryDecoder decoder(
            [&](std::size_t serial, double timestamp, OrderedEntryDecoder::Entry entry) {
                auto [history, layout] = histories[serial];
                // The instrument's last layout is offered to each new entry, and the one the entry
                // ends up with is kept for the next.
                if (entry && entry->layout()) {
                    entry->shareLayout(*layout);
                    *layout = entry->layout();
                }
                history->push_back({timestamp, std::move(entry)});
            },
            [&](std::size_t, const std::string& problem) {
                // Only the first problem is kept in words, so a badly damaged file gives one log
                // line and not one per row.
                if (unreadable++ == 0) firstProblem = problem;
            },
            std::max(2u, std::thread::hardware_concurrency()));
        // Rows that the cleanup below removes in any case (the clock source is
        // never behind the computer's clock) are not decoded.
        const double oldBefore = clock_->localNow() - ttl;
        std::unordered_map<std::string, std::size_t> positions;
        const auto take = [&](const std::string& serial, double timestamp, std::string_view value) {
            auto [it, isNew] = positions.try_emplace(serial, order.size());
            if (isNew) {
                order.push_back(serial);
                // Elements of an unordered_map stay where they are when it grows, so these
                // pointers hold as further serials appear.
                histories.emplace_back(&loaded[serial], &layouts[serial]);
            }
            // A serial whose rows are all too old still has its place and an empty history, and so
            // stays in serials().
            if (timestamp > oldBefore) decoder.add(it->second, timestamp, value);
        };
        const bool whole = writer_.load(take);
        // The histories and the count of unreadable rows are used only after this.
        decoder.finish();
        if (!whole) return;
    }
    if (unreadable > 0) {
        logger().error("Skipped " + std::to_string(unreadable) + " unreadable rows of " + writer_.file().string() + ": " +
                       firstProblem);
    }
    std::lock_guard lock(_lock);
    _buffer = std::move(loaded);
    layouts_ = std::move(layouts);
    order_ = std::move(order);
}

// Later callers wait until the first has finished and then do nothing, so the destructor may call
// this after an explicit stop. The store thread is joined before the cleanup thread, because the
// latter may be waiting for a deletion that only the former carries out.
void LastValueContainer::stop() {
    std::call_once(stopOnce_, [this] {
        _cleanup_thread.request_stop();  // wakes its waits
        clock_->stop();
        Queue.close();
        // The store thread does what was asked of it before it ends.
        if (consumer_.joinable()) consumer_.join();
        FileWork left;  // when it never ran
        {
            std::lock_guard lock(_lock);
            // Changed under the same lock that empties fileWork_, so no one can leave a promise
            // behind that is never answered.
            writing_ = Writing::stopped;
            left = std::exchange(fileWork_, {});
        }
        // Releases the callers still waiting, though nothing was written for them; an unanswered
        // promise would give them an exception.
        for (auto& waiting : left.written) waiting.set_value();
        for (auto& waiting : left.deleted) waiting.set_value();
        if (_cleanup_thread.joinable()) _cleanup_thread.join();
        // Comes last, when neither thread can add to the rows held back.
        writer_.flush();
    });
}

// ---- threads -------------------------------------------------------------------

void LastValueContainer::_cleanup_loop(std::stop_token stop) {
    nameThisThread("store-cleanup");
    using Clock = std::chrono::steady_clock;
    // An exception leaving a thread's function would end the program. A failed step is logged and
    // the loop goes on.
    const auto guarded = [](const auto& step) {
        try {
            step();
        } catch (const std::exception& e) {
            logger().error("Error in the history cleanup: " + std::string(e.what()));
        }
    };
    std::unique_lock lock(stopLock_);
    auto nextRun = Clock::now();  // the first run comes at once
    auto nextFileStep = Clock::now();
    while (!stop.stop_requested()) {
        const auto now = Clock::now();
        if (now >= nextRun) {
            // stopLock_ is free during the step, which may wait long for the file; otherwise
            // fileCleanupDue() would block connecting instruments.
            lock.unlock();
            guarded([this] { _cleanup(); });
            lock.lock();
            nextRun = Clock::now() + cleanup_interval;
            continue;
        }
        if (fileCleanupLimit_ && now >= nextFileStep) {
            // Cleared before the step, so a limit that arrives during it counts as a new request.
            const double limit = *std::exchange(fileCleanupLimit_, std::nullopt);
            lock.unlock();
            guarded([&] { cleanFile(limit); });
            lock.lock();
            // Instruments connecting in quick succession share one deletion per spacing, their
            // limits merged into the highest.
            nextFileStep = Clock::now() + fileCleanupSpacing;
            continue;
        }
        // The wait ends early only when a first request comes in, as that brings the next step
        // forward. Once one is pending, further requests only raise the limit and the wake-up time
        // stays right.
        const bool asked = fileCleanupLimit_.has_value();
        stopSignal_.wait_until(lock, stop, asked ? std::min(nextRun, nextFileStep) : nextRun,
                               [&] { return fileCleanupLimit_.has_value() != asked; });
    }
}

void LastValueContainer::fileCleanupDue(double limit) {
    {
        std::lock_guard lock(stopLock_);
        if (_cleanup_thread.get_stop_token().stop_requested()) return;
        // Deleting up to the higher limit covers the lower one, so a pending limit never goes
        // down.
        fileCleanupLimit_ = std::max(limit, fileCleanupLimit_.value_or(limit));
    }
    stopSignal_.notify_all();
}

// Each pass encodes its batch without _lock, appends it under _lock, serves the readings and then
// writes the file. An empty batch goes the same way, since a wake-up may bring only file work from
// other threads.
void LastValueContainer::Load_Devices_Loop() {
    nameThisThread("store");
    struct Stored {
        std::string serial;
        Reading reading;
        HistoryEntry entry;
        std::optional<std::string> text;
    };
    for (bool last = false; !last;) {
        auto batch = Queue.takeAll(drainSize, gatherTime);
        // Asked after the batch is taken, so the batch that empties the closed queue is still
        // stored before the loop ends.
        last = Queue.drained();
        std::vector<Stored> stored;
        stored.reserve(batch.size());
        for (auto& reading : batch) {
            // Caught per reading, so one that cannot be used does not cost the rest of the batch.
            try {
                if (reading->disconnected) continue;
                std::string serial = reading->context.deviceInfo->serial;
                // compact() takes _lock itself, so it must be done before the block below holds
                // it.
                auto entry = compact(serial, reading);
                auto text = HistoryWriter::storedText(entry);
                stored.push_back({std::move(serial), std::move(reading), std::move(entry), std::move(text)});
            } catch (const std::exception& e) {
                logger().error(e.what());
            }
        }
        FileWork work;
        {
            std::lock_guard lock(_lock);
            fileWork_.rows.reserve(fileWork_.rows.size() + stored.size());
            for (auto& one : stored) {
                // The stamp is the time of storing, read under the lock so that stamps follow the
                // order of the entries while the clock runs forward.
                const double ts = clock_->localNow();
                historyOf(one.serial).push_back({ts, one.entry});
                if (one.text) fileWork_.rows.push_back({one.serial, ts, std::move(*one.text)});
            }
            // With the rows other threads left since the last drain, in the
            // order their entries went in.
            work = std::exchange(fileWork_, {});
            // In the same locked step as taking the last work: whatever comes later sees that no
            // thread will serve it.
            if (last) writing_ = Writing::stopped;
        }
        // The readings are served as soon as they are in the history in
        // memory: a slow or busy file never holds them back.
        for (auto& one : stored) set(one.serial, std::move(one.reading));
        writeFile(std::move(work));
    }
}

void LastValueContainer::writeFile(FileWork work) {
    try {
        writer_.save(work.rows);
    } catch (const std::exception& e) {
        logger().error("Error saving to database: " + std::string(e.what()));
    }
    // Released after the try, whether it succeeded or not, and before the deletion, so writers do
    // not wait for that as well.
    for (auto& waiting : work.written) waiting.set_value();
    if (!work.deleteBefore) return;
    std::exception_ptr failure;
    try {
        writer_.deleteBefore(*work.deleteBefore);
    } catch (...) {
        failure = std::current_exception();
    }
    // Requests merged into one deletion share its outcome; a failure reaches each caller through
    // its future.
    for (auto& waiting : work.deleted) failure ? waiting.set_exception(failure) : waiting.set_value();
}

// The caller holds _lock. After the stop rows are dropped, as no one would take them; their
// entries remain in memory.
void LastValueContainer::addRows(Rows rows) {
    if (writing_ == Writing::stopped) return;
    if (fileWork_.rows.empty()) {
        fileWork_.rows = std::move(rows);
        return;
    }
    fileWork_.rows.insert(fileWork_.rows.end(), std::make_move_iterator(rows.begin()),
                          std::make_move_iterator(rows.end()));
}

// ---- latest readings -----------------------------------------------------------

LastValueContainer::Reading LastValueContainer::operator[](const std::string& serial) const {
    // The latest readings have a lock of their own, so reading them never waits for work on the
    // history.
    std::shared_lock lock(lastvalLock_);
    const auto it = _lastval.find(serial);
    if (it == _lastval.end()) throw noLatestReading(serial);
    return it->second;
}

// Gives one element per serial asked for, in the same order, and null where there is no reading
// yet. One lock for the whole list keeps updates from falling in between.
std::vector<LastValueContainer::Reading> LastValueContainer::latest(const std::vector<std::string>& serials) const {
    std::vector<Reading> readings;
    readings.reserve(serials.size());
    std::shared_lock lock(lastvalLock_);
    for (const auto& serial : serials) {
        const auto it = _lastval.find(serial);
        readings.push_back(it == _lastval.end() ? nullptr : it->second);
    }
    return readings;
}

std::out_of_range LastValueContainer::noLatestReading(const std::string& serial) {
    return std::out_of_range("no latest reading for " + serial);
}

LastValueContainer::Reading LastValueContainer::get(const Json& device) const { return (*this)[valueText(device)]; }

void LastValueContainer::set(const std::string& serial, Reading reading) {
    std::unique_lock lock(lastvalLock_);
    _lastval[serial] = std::move(reading);
}

// ---- history ----------------------------------------------------------------------

LastValueContainer::History& LastValueContainer::historyOf(const std::string& serial) {
    // The caller holds _lock. order_ and _buffer grow together and histories are never erased,
    // only emptied, which the lookup by at() in wholeHistory() relies on.
    auto [it, isNew] = _buffer.try_emplace(serial);
    if (isNew) order_.push_back(serial);
    return it->second;
}

// The layout is read and stored under _lock, but the reading is compacted between the two without
// it, so that other threads are not held up. A null reading gives a null entry, the mark of an
// empty second.
HistoryEntry LastValueContainer::compact(const std::string& serial, const Reading& reading) {
    if (!reading) return nullptr;
    CompactEntry::Layout previous;
    {
        std::lock_guard lock(_lock);
        const auto it = layouts_.find(serial);
        if (it != layouts_.end()) previous = it->second;
    }
    auto entry = CompactEntry::of(reading, previous);
    if (entry->layout() && entry->layout() != previous) {
        std::lock_guard lock(_lock);
        layouts_[serial] = entry->layout();
    }
    return entry;
}

bool LastValueContainer::fileOpen() const { return writer_.isOpen(); }

std::vector<HistoryWriter::Entry> LastValueContainer::wholeHistory() {
    std::vector<HistoryWriter::Entry> all;
    std::lock_guard lock(_lock);
    // These rows are part of the copy made under this same lock. Left here, they would be written
    // a second time; rows added later are missing from the copy and stay queued. The promises
    // remain and are answered on the next pass.
    fileWork_.rows.clear();
    for (const auto& serial : order_) {
        for (const auto& e : _buffer.at(serial)) all.push_back({serial, e.timestamp, e.value});
    }
    return all;
}

void LastValueContainer::putBuffer(Reading value, const std::string& serial, std::optional<double> timestamp) {
    HistoryEntry entry = compact(serial, value);
    auto text = HistoryWriter::storedText(entry);
    std::future<void> written;
    {
        std::lock_guard lock(_lock);
        const double ts = timestamp ? *timestamp : clock_->localNow();
        historyOf(serial).push_back({ts, entry});
        // Without a text there is no row to wait for; the entry stays in memory only.
        if (!text) return;
        addRows({{serial, ts, std::move(*text)}});
        written = rowsWritten();
    }
    // Outside the lock, because the store thread needs _lock to take the row; waiting inside would
    // block both.
    waitFor(std::move(written));
}

void LastValueContainer::waitForTheFile() {
    std::future<void> written;
    {
        std::lock_guard lock(_lock);
        // A promise without rows: it is answered once everything queued before it has been offered
        // to the file.
        written = rowsWritten();
    }
    waitFor(std::move(written));
}

std::future<void> LastValueContainer::rowsWritten() {
    // Called under _lock. With no store thread to answer it, an invalid future is returned, and
    // waitFor() then returns at once.
    if (writing_ != Writing::byStoreThread) return {};
    return fileWork_.written.emplace_back().get_future();
}

void LastValueContainer::waitFor(std::future<void> done) {
    if (!done.valid()) return;
    // Without the wake-up the store thread could sleep on an empty queue while this caller waits.
    Queue.wake(false);
    done.get();
}

void LastValueContainer::putEmpty(const std::string& serial) {
    {
        std::lock_guard lock(_lock);
        auto& history = historyOf(serial);
        const double now = clock_->localNow();
        double ts = now;
        auto at = history.end();
        if (!history.empty()) {
            // The reading of the poll that overran may have been stored already.
            auto slot = history.end();
            // With entries at 10.0 and 11.3, the latter a reading, and now 11.5, slot is the
            // reading and next is 11.0, so the empty entry goes in before it.
            if (history.size() >= 2 && history.back().value && now - history.back().timestamp < 1) --slot;
            const double next = std::prev(slot)->timestamp + 1;
            // At the end of the history the next second counts only if it has been reached: after
            // 10.0, at 11.4, the stamp is 11.0; after 11.0, at 11.4, it would be 12.0, so the
            // entry gets 11.4 instead.
            if (slot == history.end() ? next <= now : next < slot->timestamp) {
                ts = next;
                at = slot;
            }
        }
        history.insert(at, {ts, nullptr});
        // The row may follow one with a later stamp into the file; loading sorts by time stamp.
        addRows({{serial, ts, emptyText()}});
    }
    Queue.wake(true);
}

// Fills the time since the instrument's last entry with one empty entry per second. An instrument
// without entries gets none.
void LastValueContainer::deviceConnected(const std::string& device) {
    logger().info("lvc add device " + device);
    // The file's old rows go in the cleanup thread: deleting them reads the
    // whole file, which instruments connecting one after the other (all of
    // them at a start) would each wait for before their first poll.
    const double limit = trimMemory() - ttl;
    fileCleanupDue(limit);
    double last_ts = 0;
    {
        std::lock_guard lock(_lock);
        const auto it = _buffer.find(device);
        if (it == _buffer.end() || it->second.empty()) return;
        last_ts = it->second.back().timestamp;
    }
    // Read without _lock, as asking the clock source may take a while.
    const double now = clock_->sourceNow();
    const long long missing = wholeSeconds(now - last_ts);
    logger().info("missing " + std::to_string(missing) + " in buffer for " + device + ", dbg vals n:" +
                  fixedText(now) + " lts:" + fixedText(last_ts));
    // Nothing to fill when the last entry is less than a second old or its stamp lies ahead of the
    // clock.
    if (missing <= 0) return;

    const long long count = std::min(missing, maxFill);
    Rows rows;
    rows.reserve(static_cast<std::size_t>(count));
    {
        // Entries and rows go in under one lock, so a copy of the whole history never finds one
        // without the other.
        std::lock_guard lock(_lock);
        auto& history = historyOf(device);
        for (long long i = 0; i < count; ++i) {
            // With a last stamp of 1000.4 and now 1005.0, four seconds are missing and get 1001.4
            // to 1004.4. Each stamp is worked out from last_ts, so rounding does not add up.
            const double ts = last_ts + static_cast<double>(i + 1);
            history.push_back({ts, nullptr});
            rows.push_back({device, ts, emptyText()});
        }
        addRows(std::move(rows));
    }
    Queue.wake(true);
}

std::vector<HistoryEntry> LastValueContainer::get_allBuffer(const std::string& serial) const {
    std::lock_guard lock(_lock);
    const auto it = _buffer.find(serial);
    if (it == _buffer.end()) return {};
    const History& history = it->second;
    std::vector<HistoryEntry> out;
    out.reserve(history.size());
    for (const auto& entry : history) out.push_back(entry.value);
    const auto last = std::find_if(history.rbegin(), history.rend(), [](const Entry& e) { return e.value != nullptr; });
    if (last != history.rend()) {
        // Whole seconds since the last reading are added as null entries: if three entries end in
        // a reading 2.7 s old, five come back. A history without a reading gets no fill.
        const long long fill = std::min(wholeSeconds(clock_->localNow() - last->timestamp), maxFill);
        if (fill > 0) out.resize(out.size() + static_cast<std::size_t>(fill));
    }
    return out;
}

// Gives the last count elements of what get_allBuffer() would return, without copying the rest. No
// history gives nullopt; a count of zero or less on an existing one gives an empty list.
std::optional<std::vector<HistoryEntry>> LastValueContainer::lastEntries(const std::string& serial,
                                                                          long long count) const {
    std::lock_guard lock(_lock);
    const auto it = _buffer.find(serial);
    if (it == _buffer.end() || it->second.empty()) return std::nullopt;
    const History& history = it->second;
    std::vector<HistoryEntry> out;
    if (count <= 0) return out;
    long long fill = 0;
    const auto last = std::find_if(history.rbegin(), history.rend(), [](const Entry& e) { return e.value != nullptr; });
    if (last != history.rend()) fill = std::max(0LL, std::min(wholeSeconds(clock_->localNow() - last->timestamp), maxFill));
    // With 10 entries and a fill of 3, a count of 5 gives 2 entries and 3 nulls, a count of 2
    // gives nulls only, and a count of 100 gives all 13.
    const auto wanted = static_cast<std::size_t>(std::min<long long>(count, static_cast<long long>(history.size()) + fill));
    const auto filled = static_cast<std::size_t>(std::min<long long>(fill, static_cast<long long>(wanted)));
    const std::size_t kept = wanted - filled;
    out.reserve(wanted);
    // Each copy writes the entry's count of owners, and entries of one
    // instrument lie far apart (those of the others come between): they
    // are asked for ahead, so that the copies rarely wait for memory.
    constexpr std::ptrdiff_t ahead = 24;
    const auto first = history.end() - static_cast<std::ptrdiff_t>(kept);
    for (auto e = first; e != history.end(); ++e) {
        // The test keeps e[ahead] inside the history: with 25 entries left it is the last one.
        // Prefetching through a null pointer does no harm.
        if (history.end() - e > ahead) __builtin_prefetch(e[ahead].value.get(), 1);
        out.push_back(e->value);
    }
    // Adds the fill, as new elements are null.
    out.resize(wanted);
    return out;
}

std::vector<std::string> LastValueContainer::serials() const {
    std::lock_guard lock(_lock);
    return order_;
}

void LastValueContainer::_cleanup() { cleanFile(trimMemory() - ttl); }

// Returns the time it used, so callers derive the file's limit from the same moment. Trimming
// stops at the first entry younger than ttl, and emptied histories stay in the map.
double LastValueContainer::trimMemory() {
    const double now = clock_->sourceNow();
    std::lock_guard lock(_lock);
    for (auto& [serial, history] : _buffer) {
        while (!history.empty() && now - history.front().timestamp >= ttl) history.pop_front();
    }
    return now;
}

void LastValueContainer::cleanFile(double limit) {
    std::future<void> deleted;
    {
        std::lock_guard lock(_lock);
        switch (writing_) {
        case Writing::byCreator:
            break;
        case Writing::byStoreThread:
            // Requests not yet served merge into one deletion with the highest limit, while each
            // caller gets a future of its own.
            fileWork_.deleteBefore = std::max(limit, fileWork_.deleteBefore.value_or(limit));
            deleted = fileWork_.deleted.emplace_back().get_future();
            break;
        case Writing::stopped:
            return;
        }
    }
    // Called after _lock is released: for a damaged file the writer asks for the whole history,
    // which takes _lock.
    if (!deleted.valid()) return writer_.deleteBefore(limit);  // no store thread yet
    // A failed deletion is thrown again here, in the thread that asked for it.
    waitFor(std::move(deleted));
}

}  // namespace quorral
