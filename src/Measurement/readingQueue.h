#pragma once
// The input queue of the recent-values store: unbounded, first in first
// out, safe for any number of producers and one consumer.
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

    // Wakes the consumer; the readings already queued are still taken.
    void close();

    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Reading> items_;
    bool closed_ = false;
};

}  // namespace quorral
