#pragma once
// The input queue of the recent-values store: unbounded, first in first
// out, safe for any number of producers and one consumer. Besides readings
// it carries wake-ups: the store's other work (rows of entries already in
// memory, deletions) is kept by the store, and wake() tells its consumer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace quorral {

class Measurement;

class ReadingQueue {
public:
    using Reading = std::shared_ptr<const Measurement>;

    // Never waits. A null reading, and any reading after close(), is dropped.
    void put(Reading reading);

    // Up to `most` of the oldest readings, waiting as long as the queue is
    // empty and open; empty once the queue is closed and empty. With a
    // `gather` time, once the first reading is there the call waits up to
    // that long (from its own wake-up) for more to join, so that readings
    // arriving close together are taken together; close() ends the wait.
    std::vector<Reading> takeAll(std::size_t most, std::chrono::milliseconds gather = {});

    // Ends the consumer's current or next wait with what is queued, even
    // nothing. With `gather` it counts as a reading's arrival (the wait for
    // more still runs), else the take returns at once.
    void wake(bool gather);

    // Wakes the consumer; the readings already queued are still taken.
    void close();
    // Closed, and every reading taken: nothing more can come.
    bool drained() const;

    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Reading> items_;
    bool closed_ = false;
    bool woken_ = false;   // a wake-up not yet taken
    bool urgent_ = false;  // ... that ends the gathering too
};

}  // namespace quorral
